// Eight bytes of a text at a time, as one 64-bit word whose lowest byte is the
// first, on any machine. Each mask below has bit 7 of byte k set when byte k
// has the property, and nothing else set; no byte's result depends on another.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace quartet::split {

constexpr uint64_t each_byte(uint64_t byte) {
    return byte * 0x0101010101010101U;
}

inline uint64_t eight_bytes(const char *at) {
    uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap64(word);
    }
    return word;
}

// Bytes equal to zero; exact, with no carry from one byte into the next.
inline uint64_t zero_bytes(uint64_t word) {
    return ~(((word & each_byte(0x7F)) + each_byte(0x7F)) | word) & each_byte(0x80);
}

// Bytes that are not decimal digits: a digit XOR '0' is below 10.
inline uint64_t non_digit_bytes(uint64_t word) {
    const uint64_t offset = word ^ each_byte('0');
    return (((offset & each_byte(0x7F)) + each_byte(0x80 - 10)) | offset) & each_byte(0x80);
}

inline uint64_t bytes_equal_to(uint64_t word, unsigned char byte) {
    return zero_bytes(word ^ each_byte(byte));
}

// The bits 7, 15, ..., 63 of a word mask, as the eight low bits of the result:
// the multiplier moves bit 8k to bit 56 + k, and no two of its partial products
// share a bit, so no carry disturbs the top byte.
inline uint64_t gathered_bytes(uint64_t mask) {
    return ((mask >> 7) * 0x0102040810204080U) >> 56;
}

// How many bits are set; the same steps on every machine, where std::popcount
// would be a call into the compiler's runtime on an x86-64 without POPCNT.
inline int bit_count(uint64_t bits) {
    bits -= (bits >> 1) & each_byte(0x55);
    bits = (bits & each_byte(0x33)) + ((bits >> 2) & each_byte(0x33));
    bits = (bits + (bits >> 4)) & each_byte(0x0F);
    return static_cast<int>((bits * each_byte(1)) >> 56);
}

} // namespace quartet::split
