#include "token_values.h"

#include "byte_blocks.h"
#include "byte_words.h"

#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && !defined(INT_SPLIT_WORDS_ONLY)
#include <tmmintrin.h>
#define TOKEN_VALUES_SSSE3 1
#else
#define TOKEN_VALUES_SSSE3 0
#endif

// The text is known to be accepted, so every minus sign in it negates a value
// the rules allow, and a token is what lies between the byte after one closing
// blank and the first blank after that. Most tokens are 1 to 16 digits and a
// blank; their values are worked out without a branch on their length, from
// 16 bytes read at once. Any other token goes byte by byte.

namespace {

// The value of the token from start to the first blank, one byte at a time.
int32_t token_value_bytewise(const char *start) {
    uint32_t value = 0;
    for (const char *at = start; *at != ' '; ++at) {
        const unsigned digit = static_cast<unsigned char>(*at) - unsigned{'0'};
        value = digit < 10 ? value * 10U + digit : 0U - value;
    }
    return as_signed(value);
}

// Whether the token at start, of digits leading digits, is one of the usual
// kind: 1 to 16 digits and a blank.
bool usual_token(const char *start, unsigned digits) {
    return digits - 1 < 16 && start[digits] == ' ';
}

// The value of eight digits, 0 to 9 each, the first in the lowest byte: pairs,
// then fours, then all eight, each step one multiply.
uint32_t eight_digits_value(uint64_t digits) {
    const uint64_t pairs = digits * 10 + (digits >> 8);
    constexpr uint64_t first_and_third = 0x000000FF000000FFU;
    constexpr uint64_t to_first_and_third = 100 + (uint64_t{1000000} << 32);
    constexpr uint64_t to_second_and_fourth = 1 + (uint64_t{10000} << 32);
    return static_cast<uint32_t>(((pairs & first_and_third) * to_first_and_third +
                                  ((pairs >> 16) & first_and_third) * to_second_and_fourth) >>
                                 32);
}

// The usual token's digits are moved to the end of a 16-digit number with
// leading zeros, held in two words of eight digits each.
inline int32_t token_value_in_words(const char *start) {
    const unsigned digits = leading_digits(start);
    if (!usual_token(start, digits)) {
        return token_value_bytewise(start);
    }
    // Only the bytes below digits are digits; a borrow out of the others
    // moves up, into bytes that are shifted away.
    const uint64_t low = eight_bytes(start) - each_byte('0');
    const uint64_t high = eight_bytes(start + 8) - each_byte('0');
    const unsigned shift = 8 * ((8 - digits) % 8);
    // Masks rather than a choice, which the compiler would make a branch that
    // random lengths mispredict; (low >> 1) >> (63 - shift) is low's top
    // shift bits, nothing when shift is 0.
    const uint64_t two_halves = 0 - uint64_t{digits > 8};
    const uint64_t first = low << shift & two_halves;
    const uint64_t second = ((high << shift | (low >> 1) >> (63 - shift)) & two_halves) |
                            (low << shift & ~two_halves);
    return as_signed(eight_digits_value(first) * 100000000U + eight_digits_value(second));
}

#if TOKEN_VALUES_SSSE3

// Read from byte digits on, a shuffle that moves byte j - (16 - digits) to byte
// j and clears the bytes before (a shuffle byte with its high bit set clears).
constexpr signed char right_aligning[32] = {
    -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128,
    -128, -128, -128, -128, -128, 0,    1,    2,    3,    4,    5,
    6,    7,    8,    9,    10,   11,   12,   13,   14,   15};

// The same, in one register: the digits are shuffled to the end, then paired,
// made fours and made eights by multiply-adds.
__attribute__((target("ssse3"))) inline int32_t token_value_in_vector(const char *start) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(start));
    const __m128i offset = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
    const __m128i digit_bytes = _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(9)), offset);
    const auto digits = static_cast<unsigned>(std::countr_zero(
        (static_cast<unsigned>(_mm_movemask_epi8(digit_bytes)) ^ 0xFFFFU) | 0x10000U));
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
    const auto halves = static_cast<uint64_t>(_mm_cvtsi128_si64(eights));
    return as_signed(static_cast<uint32_t>(halves) * 100000000U +
                     static_cast<uint32_t>(halves >> 32));
}

#endif

// Each block of 64 bytes gives the blanks that close its tokens, and so where
// each token starts, before any value is worked out: the values do not wait on
// one another. The bytes that no whole block covers go one at a time.
template <int32_t (*token_value)(const char *)>
[[gnu::always_inline]] inline void store_values_with(const char *text, std::size_t length,
                                                     int32_t *values, int32_t count) {
    const char *const end = text + length;
    const char *start = text; // of the token not yet closed
    int32_t stored = 0;
    const char *at = text;
    // A token closed in the block starts before the block's end, and its
    // value reads 17 bytes from there.
    for (; end - at >= 64 + 16; at += 64) {
        for (uint64_t closing = closing_blanks(classify_block(at).blanks, at[64]);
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

void store_values_in_words(const char *text, std::size_t length, int32_t *values,
                           int32_t count) {
    store_values_with<token_value_in_words>(text, length, values, count);
}

#if TOKEN_VALUES_SSSE3
__attribute__((target("ssse3"))) void store_values_in_vectors(const char *text,
                                                              std::size_t length,
                                                              int32_t *values, int32_t count) {
    store_values_with<token_value_in_vector>(text, length, values, count);
}
#endif

} // namespace

void store_token_values(const char *text, std::size_t length, int32_t *values,
                        int32_t count) {
#if TOKEN_VALUES_SSSE3
    if (__builtin_cpu_supports("ssse3")) {
        store_values_in_vectors(text, length, values, count);
        return;
    }
#endif
    store_values_in_words(text, length, values, count);
}
