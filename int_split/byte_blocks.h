// Sixty-four bytes of a text at a time, as bit masks in which bit k stands for
// byte k. With SSE2 (every x86-64) sixteen bytes are classified in a few
// instructions; elsewhere the eight-byte words of byte_words.h do the work, as
// they do everywhere when INT_SPLIT_WORDS_ONLY is defined, to test them.
#pragma once

#include "byte_words.h"

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) && !defined(INT_SPLIT_WORDS_ONLY)
#include <emmintrin.h>
#define BYTE_BLOCKS_SSE2 1
#else
#define BYTE_BLOCKS_SSE2 0
#endif

struct block_masks {
    uint64_t blanks;
    uint64_t minus_signs;
    uint64_t others; // neither a decimal digit, a blank nor a minus sign
};

// The bits 7, 15, ..., 63 of a word mask, as the eight low bits of the result:
// the multiplier moves bit 8k to bit 56 + k, and no two of its partial products
// share a bit, so no carry disturbs the top byte.
inline uint64_t gathered_bytes(uint64_t mask) {
    return ((mask >> 7) * 0x0102040810204080U) >> 56;
}

#if BYTE_BLOCKS_SSE2

inline uint64_t sixteen_bits(__m128i flags) {
    return static_cast<uint16_t>(_mm_movemask_epi8(flags));
}

inline block_masks classify_block(const char *at) {
    block_masks block{0, 0, 0};
    const __m128i blank = _mm_set1_epi8(' ');
    const __m128i minus = _mm_set1_epi8('-');
    const __m128i zero = _mm_set1_epi8('0');
    const __m128i nine = _mm_set1_epi8(9);
    for (std::size_t part = 0; part < 4; ++part) {
        const __m128i bytes =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 16 * part));
        const __m128i blanks = _mm_cmpeq_epi8(bytes, blank);
        const __m128i minus_signs = _mm_cmpeq_epi8(bytes, minus);
        // A digit less '0' is an unsigned byte of at most 9.
        const __m128i offset = _mm_sub_epi8(bytes, zero);
        const __m128i digits = _mm_cmpeq_epi8(_mm_min_epu8(offset, nine), offset);
        const __m128i known = _mm_or_si128(digits, _mm_or_si128(blanks, minus_signs));
        block.blanks |= sixteen_bits(blanks) << 16 * part;
        block.minus_signs |= sixteen_bits(minus_signs) << 16 * part;
        block.others |= (sixteen_bits(known) ^ 0xFFFFU) << 16 * part;
    }
    return block;
}

#else

inline block_masks classify_block(const char *at) {
    block_masks block{0, 0, 0};
    for (std::size_t part = 0; part < 8; ++part) {
        const uint64_t word = eight_bytes(at + 8 * part);
        const uint64_t blanks = bytes_equal_to(word, ' ');
        const uint64_t minus_signs = bytes_equal_to(word, '-');
        const uint64_t others = non_digit_bytes(word) & ~blanks & ~minus_signs;
        block.blanks |= gathered_bytes(blanks) << 8 * part;
        block.minus_signs |= gathered_bytes(minus_signs) << 8 * part;
        block.others |= gathered_bytes(others) << 8 * part;
    }
    return block;
}

#endif

// How many of the 16 bytes from at are decimal digits before the first that is
// not; 16 when all are.
#if BYTE_BLOCKS_SSE2

inline unsigned leading_digits(const char *at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    const __m128i offset = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
    const __m128i digits = _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(9)), offset);
    return static_cast<unsigned>(std::countr_zero((sixteen_bits(digits) ^ 0xFFFFU) | 0x10000U));
}

#else

inline unsigned leading_digits(const char *at) {
    const uint64_t non_digits = gathered_bytes(non_digit_bytes(eight_bytes(at))) |
                                gathered_bytes(non_digit_bytes(eight_bytes(at + 8))) << 8;
    return static_cast<unsigned>(std::countr_zero(non_digits | 0x10000U));
}

#endif

// The blanks that close a token, the last of each run; next is the byte after
// the block.
inline uint64_t closing_blanks(uint64_t blanks, char next) {
    return blanks & ~(blanks >> 1 | (next == ' ' ? uint64_t{1} << 63 : 0));
}
