// The scanner's form for x86 processors with SSSE3.
#if defined(__x86_64__) || defined(__i386__)

#include "scan_forms.h"
#include "scan_walks.h"

#include <tmmintrin.h>

namespace quartet::split {

namespace {

// A digit less '0' is an unsigned byte of at most 9.
__attribute__((target("ssse3"))) __m128i digit_bytes(__m128i offset) {
    return _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(9)), offset);
}

__attribute__((target("ssse3"))) uint64_t sixteen_bits(__m128i flags) {
    return static_cast<uint16_t>(_mm_movemask_epi8(flags));
}

__attribute__((target("ssse3"))) block_masks classify_in_vectors(const char *at) {
    block_masks block{0, 0, 0};
    for (std::size_t part = 0; part < 4; ++part) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 16 * part));
        const __m128i blanks = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '));
        const __m128i minus_signs = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('-'));
        const __m128i digits = digit_bytes(_mm_sub_epi8(bytes, _mm_set1_epi8('0')));
        const __m128i known = _mm_or_si128(digits, _mm_or_si128(blanks, minus_signs));
        block.blanks |= sixteen_bits(blanks) << 16 * part;
        block.minus_signs |= sixteen_bits(minus_signs) << 16 * part;
        block.others |= (sixteen_bits(known) ^ 0xFFFFU) << 16 * part;
    }
    return block;
}

// Read from byte digits on, a shuffle that moves byte j - (16 - digits) to byte
// j and clears the bytes before it (a shuffle byte with its high bit set clears).
constexpr signed char right_aligning[32] = {
    -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15};

// A usual token's digits are shuffled to the end of a register, then paired,
// made fours and made eights by multiply-adds.
__attribute__((target("ssse3"))) int32_t token_value_in_vector(const char *start) {
    const __m128i offset =
        _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(start)), _mm_set1_epi8('0'));
    const auto digits = static_cast<unsigned>(
        std::countr_zero((sixteen_bits(digit_bytes(offset)) ^ 0xFFFFU) | 0x10000U));
    if (!usual_token(start, digits)) {
        return token_value_bytewise(start);
    }
    const __m128i aligned = _mm_shuffle_epi8(
        offset, _mm_loadu_si128(reinterpret_cast<const __m128i *>(right_aligning + digits)));
    const __m128i pairs = _mm_maddubs_epi16(
        aligned, _mm_setr_epi8(10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1));
    const __m128i fours = _mm_madd_epi16(pairs, _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1));
    // Each four is at most 9999 and each eight below 2^31, so neither the
    // signed packing nor the signed multiply-add overflows.
    const __m128i eights = _mm_madd_epi16(_mm_packs_epi32(fours, fours),
                                          _mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1));
    const auto high = static_cast<uint32_t>(_mm_cvtsi128_si32(eights));
    const auto low = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(eights, 4)));
    return as_signed(high * 100000000U + low);
}

} // namespace

bool runs_ssse3() {
    return __builtin_cpu_supports("ssse3");
}

__attribute__((target("ssse3"))) scan_result count_with_ssse3(const char *text,
                                                              std::size_t length) {
    return count_walk<classify_in_vectors>(text, length);
}

__attribute__((target("ssse3"))) void store_values_with_ssse3(const char *text, std::size_t length,
                                                              int32_t *values, int32_t count) {
    store_values_walk<classify_in_vectors, token_value_in_vector>(text, length, values, count);
}

} // namespace quartet::split

#endif
