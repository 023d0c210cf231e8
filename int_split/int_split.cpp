#include "int_split.h"

#include "byte_blocks.h"
#include "byte_words.h"
#include "token_values.h"
#include "trace_lines.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The library's interface, all that its shared form exports; everything else is
// built hidden.
#define INT_SPLIT_EXPORT __attribute__((visibility("default")))

namespace {

// Positions and counts are 32-bit signed, so a longer text cannot be walked.
bool walkable(const char *text, std::size_t &length) {
    if (text == nullptr) {
        return false;
    }
    length = std::strlen(text);
    return length <= static_cast<std::size_t>(INT32_MAX);
}

// The value of digits appended, in order, to value.
uint32_t value_up_to(uint32_t value, const char *digits, const char *digits_end) {
    for (; digits < digits_end; ++digits) {
        value = value * 10U + (static_cast<unsigned char>(*digits) - unsigned{'0'});
    }
    return value;
}

struct count_result {
    int32_t examined; // bytes looked at, a rejecting one included
    bool accepted;
    int32_t count;
};

count_result rejected_at(const char *text, const char *byte) {
    return {static_cast<int32_t>(byte - text) + 1, false, 0};
}

// Where a walk that counts stands: the tokens closed so far, and what a minus
// sign ahead needs to know the value it negates (see count_tokens).
struct count_state {
    int32_t count;
    const char *from; // where the digits of the value so far begin
    uint32_t value_at_from;
};

// Closes the tokens of the blanks in closing, a mask in which bit k stands for
// the byte at at + k.
void close_tokens(count_state &state, const char *at, uint64_t closing) {
    if (closing != 0) {
        state.count += bit_count(closing);
        state.from = at + 64 - std::countl_zero(closing);
        state.value_at_from = 0;
    }
}

// Negates the value before the minus sign at sign, or gives false when that
// value is not positive and the sign rejects the text.
bool negate_at(count_state &state, const char *sign) {
    const uint32_t value = value_up_to(state.value_at_from, state.from, sign);
    if (as_signed(value) <= 0) {
        return false;
    }
    state.value_at_from = 0U - value;
    state.from = sign + 1;
    return true;
}

// The blocks of 64 bytes of text that lie wholly before end, and the byte
// after each: most hold only digits and blanks and cost one count of bits. The
// blocks' minus signs go one at a time, in order, each after the tokens closed
// before it. Returns the first byte not walked, or the rejecting byte, with
// rejected set.
const char *count_blocks(const char *text, const char *end, count_state &state,
                         bool &rejected) {
    const char *at = text;
    for (; end - at >= 64; at += 64) {
        const block_masks block = classify_block(at);
        uint64_t closing = closing_blanks(block.blanks, at[64]);
        if ((block.minus_signs | block.others) == 0) {
            close_tokens(state, at, closing);
            continue;
        }
        const auto reject = static_cast<unsigned>(std::countr_zero(block.others));
        const uint64_t before_reject = reject < 64 ? (uint64_t{1} << reject) - 1 : ~uint64_t{0};
        closing &= before_reject;
        for (uint64_t signs = block.minus_signs & before_reject; signs != 0; signs &= signs - 1) {
            const auto sign = static_cast<unsigned>(std::countr_zero(signs));
            const uint64_t closed_before = closing & ((uint64_t{1} << sign) - 1);
            close_tokens(state, at, closed_before);
            closing ^= closed_before;
            if (!negate_at(state, at + sign)) {
                rejected = true;
                return at + sign;
            }
        }
        close_tokens(state, at, closing);
        if (reject < 64) {
            rejected = true;
            return at + reject;
        }
    }
    return at;
}

// One walk of the splitting rules over a text of length bytes, counting its
// tokens and finding where the walk stops: whole blocks of 64 bytes first, then
// words of eight bytes of digits and blanks in one step, with no branch on each
// byte (the tokens they close are their blanks not followed by a blank), and
// any other byte alone. A minus sign needs the value before it, made then from
// the digits since the last closing blank or minus sign (between those and a
// minus sign there can only be digits), so no digit is read for its value more
// than twice in all.
count_result count_tokens(const char *text, std::size_t length) {
    const char *const end = text + length;
    count_state state{0, text, 0};
    bool rejected = false;
    const char *at = count_blocks(text, end, state, rejected);
    if (rejected) {
        return rejected_at(text, at);
    }
    for (;;) {
        if (end - at >= 8) {
            const uint64_t word = eight_bytes(at);
            const uint64_t blanks = bytes_equal_to(word, ' ');
            if (non_digit_bytes(word) == blanks) {
                // at[8] is a byte of the text or its terminating NUL.
                const uint64_t next_is_blank =
                    blanks >> 8 | (at[8] == ' ' ? uint64_t{0x80} << 56 : 0);
                close_tokens(state, at, gathered_bytes(blanks & ~next_is_blank));
                at += 8;
                continue;
            }
        }
        const auto byte = static_cast<unsigned char>(*at);
        if (byte == ' ') {
            if (at[1] != ' ') {
                close_tokens(state, at, 1);
            }
        } else if (byte - unsigned{'0'} >= 10 && !(byte == '-' && negate_at(state, at))) {
            return byte == '\0' ? count_result{static_cast<int32_t>(at - text), true, state.count}
                                 : rejected_at(text, at);
        }
        ++at;
    }
}

struct scan_result {
    int32_t count;
    bool accepted;
    std::size_t length;
};

// Walks the text once for its count and where it stops, then prints the trace
// of the bytes examined; nothing else is printed between the two. A text that
// cannot be walked is rejected without a trace.
scan_result traced_scan(const char *text) {
    std::size_t length = 0;
    if (!walkable(text, length)) {
        return {0, false, 0};
    }
    const count_result result = count_tokens(text, length);
    trace_examined_bytes(text, result.examined);
    return {result.count, result.accepted, length};
}

} // namespace

extern "C" INT_SPLIT_EXPORT int32_t int_count_from_str(const char *text) {
    const scan_result scan = traced_scan(text);
    return scan.accepted ? scan.count : 0;
}

extern "C" INT_SPLIT_EXPORT int32_t *int_list_from_str(const char *text) {
    const scan_result scan = traced_scan(text);
    if (!scan.accepted) {
        return nullptr;
    }
    // One slot at least, so that a text without tokens still gets a real,
    // non-null array.
    const std::size_t slots = scan.count > 0 ? static_cast<std::size_t>(scan.count) : 1;
    auto *values = static_cast<int32_t *>(std::malloc(slots * sizeof(int32_t)));
    if (values == nullptr) {
        return nullptr;
    }
    store_token_values(text, scan.length, values, scan.count);
    return values;
}
