// The two walks of the splitting rules, written once for any way of
// classifying 64 bytes at a time and of working out a token's value; each
// form of the scanner instantiates them with its own.
#pragma once

#include "byte_words.h"
#include "scan.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quartet::split {

// A block of 64 bytes as bit masks, in which bit k stands for byte k.
struct block_masks {
    uint64_t blanks;
    uint64_t minus_signs;
    uint64_t others; // neither a decimal digit, a blank nor a minus sign
};

using block_classifier = block_masks (*)(const char *at);
using token_valuer = int32_t (*)(const char *start);

// The blanks that close a token, the last of each run; next is the byte after
// the block.
inline uint64_t closing_blanks(uint64_t blanks, char next) {
    return blanks & ~(blanks >> 1 | (next == ' ' ? uint64_t{1} << 63 : 0));
}

// The value is accumulated in unsigned arithmetic, which wraps modulo 2^32 by
// definition; reading it as signed is the two's-complement value.
inline int32_t as_signed(uint32_t value) {
    return static_cast<int32_t>(value);
}

// Where the counting walk stands: the tokens closed so far, and what a minus
// sign ahead needs to know the value it negates. That value is made only then,
// from the digits since the last closing blank or minus sign, for between
// those and a minus sign there can only be digits.
struct count_state {
    int32_t count;
    const char *from; // where the digits of the value so far begin
    uint32_t value_at_from;
};

// Closes the tokens of the blanks in closing, a mask in which bit k stands for
// the byte at at + k.
inline void close_tokens(count_state &state, const char *at, uint64_t closing) {
    if (closing != 0) {
        state.count += bit_count(closing);
        state.from = at + 64 - std::countl_zero(closing);
        state.value_at_from = 0;
    }
}

// Negates the value before the minus sign at sign; false when that value is
// not positive, and the sign rejects the text.
inline bool negate_at(count_state &state, const char *sign) {
    uint32_t value = state.value_at_from;
    for (const char *digit = state.from; digit < sign; ++digit) {
        value = value * 10U + (static_cast<unsigned char>(*digit) - unsigned{'0'});
    }
    if (as_signed(value) <= 0) {
        return false;
    }
    state.value_at_from = 0U - value;
    state.from = sign + 1;
    return true;
}

// Counts the tokens of the text and finds where the walk stops, a block of 64
// bytes at a time. The last bytes, fewer than 64, are classified from a copy
// filled up with NULs, so that no byte past the text's end is read; the first
// NUL is the end. A block of digits and blanks alone costs one count of bits;
// a block's minus signs go one at a time, in order, each after the tokens
// closed before it.
template <block_classifier classify>
[[gnu::always_inline]] inline scan_result count_walk(const char *text, std::size_t length) {
    const char *const end = text + length;
    count_state state{0, text, 0};
    for (const char *at = text;; at += 64) {
        const auto left = static_cast<std::size_t>(end - at);
        char last_bytes[64];
        const char *bytes = at;
        // The byte after a block that ends before the text does is a byte of the
        // text or its NUL.
        char next = '\0';
        if (left < 64) {
            std::memcpy(last_bytes, at, left);
            std::memset(last_bytes + left, 0, sizeof last_bytes - left);
            bytes = last_bytes;
        } else {
            next = at[64];
        }
        const block_masks block = classify(bytes);
        uint64_t closing = closing_blanks(block.blanks, next);
        if ((block.minus_signs | block.others) != 0) {
            const auto stop = static_cast<unsigned>(std::countr_zero(block.others));
            const uint64_t before_stop = stop < 64 ? (uint64_t{1} << stop) - 1 : ~uint64_t{0};
            closing &= before_stop;
            for (uint64_t signs = block.minus_signs & before_stop; signs != 0; signs &= signs - 1) {
                const auto sign = static_cast<unsigned>(std::countr_zero(signs));
                const uint64_t closed_before = closing & ((uint64_t{1} << sign) - 1);
                close_tokens(state, at, closed_before);
                closing ^= closed_before;
                if (!negate_at(state, at + sign)) {
                    return {0, static_cast<int32_t>(at + sign - text) + 1, false};
                }
            }
            if (stop < 64 && at + stop != end) {
                return {0, static_cast<int32_t>(at + stop - text) + 1, false};
            }
        }
        close_tokens(state, at, closing);
        if (left <= 64) {
            return {state.count, static_cast<int32_t>(length), true};
        }
    }
}

// The value of the token from start to the first blank, one byte at a time.
inline int32_t token_value_bytewise(const char *start) {
    uint32_t value = 0;
    for (const char *at = start; *at != ' '; ++at) {
        const unsigned digit = static_cast<unsigned char>(*at) - unsigned{'0'};
        value = digit < 10 ? value * 10U + digit : 0U - value;
    }
    return as_signed(value);
}

// Whether the token at start, of digits leading digits, is one of the usual
// kind, 1 to 16 digits and a blank, whose value a form works out from the 16
// bytes from start without a branch on its length.
inline bool usual_token(const char *start, unsigned digits) {
    return digits - 1 < 16 && start[digits] == ' ';
}

// Stores the first count token values of an accepted text, whose every minus
// sign negates a value the rules allow. Each block of 64 bytes gives the
// blanks that close its tokens, and so where each token starts, before any
// value is worked out: the values do not wait on one another. A token's value
// may read 17 bytes from its start, so blocks go on while 16 bytes follow
// them; the bytes after go one at a time.
template <block_classifier classify, token_valuer token_value>
[[gnu::always_inline]] inline void store_values_walk(const char *text, std::size_t length,
                                                     int32_t *values, int32_t count) {
    const char *const end = text + length;
    const char *start = text; // of the token not yet closed
    int32_t stored = 0;
    const char *at = text;
    for (; end - at >= 64 + 16; at += 64) {
        for (uint64_t closing = closing_blanks(classify(at).blanks, at[64]);
             closing != 0 && stored < count; closing &= closing - 1) {
            values[stored++] = token_value(start);
            start = at + std::countr_zero(closing) + 1;
        }
    }
    for (; *at != '\0' && stored < count; ++at) {
        if (*at == ' ' && at[1] != ' ') {
            values[stored++] = token_value_bytewise(start);
            start = at + 1;
        }
    }
}

} // namespace quartet::split
