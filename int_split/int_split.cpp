#include "int_split.h"

#include "byte_words.h"
#include "trace_lines.h"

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

// The value is accumulated in unsigned arithmetic, which wraps modulo 2^32 by
// definition; reading it as signed is the two's-complement value.
int32_t as_signed(uint32_t value) {
    return static_cast<int32_t>(value);
}

struct walk_result {
    int32_t examined; // bytes looked at, a rejecting one included
    bool accepted;
};

// One walk of the splitting rules over the NUL-terminated text; on_token sees
// the value of every token, at the blank that closes it. The terminating NUL
// ends the walk where any other unexpected byte would reject the text, and it
// is what follows the last blank, so no step compares a position with the end.
template <typename OnToken> walk_result walk(const char *text, OnToken on_token) {
    uint32_t value = 0;
    for (const char *at = text;; ++at) {
        const auto byte = static_cast<unsigned char>(*at);
        const unsigned digit = byte - unsigned{'0'};
        if (digit < 10) {
            value = value * 10U + digit;
        } else if (byte == ' ') {
            // Only the last blank of a run closes the token; the value is kept
            // through the run so the token is what came before it.
            if (at[1] != ' ') {
                on_token(as_signed(value));
                value = 0;
            }
        } else if (byte == '-' && as_signed(value) > 0) {
            value = 0U - value;
        } else {
            const auto examined = static_cast<int32_t>(at - text);
            return byte == '\0' ? walk_result{examined, true} : walk_result{examined + 1, false};
        }
    }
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

// The same rules as walk, counting only. Eight bytes of digits and blanks go
// in one step, with no branch on each byte: the tokens they close are their
// blanks not followed by a blank. A minus sign needs the value before it, made
// then from the digits since the last closing blank or minus sign (between
// those and a minus sign there can only be digits), so no digit is read for
// its value more than twice in all.
count_result count_tokens(const char *text, std::size_t length) {
    const char *const end = text + length;
    const char *from = text; // where the digits of the value so far begin
    uint32_t value_at_from = 0;
    int32_t count = 0;
    for (const char *at = text;;) {
        if (end - at >= 8) {
            const uint64_t word = eight_bytes(at);
            const uint64_t blanks = bytes_equal_to(word, ' ');
            if (non_digit_bytes(word) == blanks) {
                // at[8] is a byte of the text or its terminating NUL.
                const uint64_t next_is_blank =
                    blanks >> 8 | (at[8] == ' ' ? uint64_t{0x80} << 56 : 0);
                const uint64_t closing = blanks & ~next_is_blank;
                if (closing != 0) {
                    count += static_cast<int32_t>(byte_count(closing));
                    from = at + last_byte(closing) + 1;
                    value_at_from = 0;
                }
                at += 8;
                continue;
            }
        }
        const auto byte = static_cast<unsigned char>(*at);
        if (byte - unsigned{'0'} < 10) {
            ++at;
        } else if (byte == ' ') {
            if (at[1] != ' ') {
                ++count;
                from = at + 1;
                value_at_from = 0;
            }
            ++at;
        } else if (const uint32_t value = value_up_to(value_at_from, from, at);
                   byte == '-' && as_signed(value) > 0) {
            value_at_from = 0U - value;
            from = ++at;
        } else {
            const auto examined = static_cast<int32_t>(at - text);
            return byte == '\0' ? count_result{examined, true, count}
                                 : count_result{examined + 1, false, 0};
        }
    }
}

struct scan_result {
    int32_t count;
    bool accepted;
};

// Walks the text once for its count and where it stops, then prints the trace
// of the bytes examined; nothing else is printed between the two. A text that
// cannot be walked is rejected without a trace.
scan_result traced_scan(const char *text) {
    std::size_t length = 0;
    if (!walkable(text, length)) {
        return {0, false};
    }
    const count_result result = count_tokens(text, length);
    trace_examined_bytes(text, result.examined);
    return {result.count, result.accepted};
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
    // The same walk again, over a text already accepted, finds the same tokens.
    int32_t stored = 0;
    walk(text, [&](int32_t value) {
        if (stored < scan.count) {
            values[stored++] = value;
        }
    });
    return values;
}
