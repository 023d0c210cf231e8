// The values of the tokens of a text that the splitting rules accept.
#pragma once

#include <cstddef>
#include <cstdint>

// The value is accumulated in unsigned arithmetic, which wraps modulo 2^32 by
// definition; reading it as signed is the two's-complement value.
inline int32_t as_signed(uint32_t value) {
    return static_cast<int32_t>(value);
}

// Stores in values the first count token values of the accepted text of length
// bytes, in order; count is at most the number of its tokens.
void store_token_values(const char *text, std::size_t length, int32_t *values,
                        int32_t count);
