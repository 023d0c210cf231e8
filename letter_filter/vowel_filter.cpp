#include "vowel_filter.h"

#include <array>
#include <cstdint>
#include <immintrin.h>

namespace {

constexpr std::array<unsigned char, 256> kept_bytes = [] {
    std::array<unsigned char, 256> kept{};
    kept.fill(1);
    for (const unsigned char vowel : {'a', 'e', 'i', 'o', 'u', 'y', 'A', 'E', 'I', 'O', 'U', 'Y'}) {
        kept[vowel] = 0;
    }
    return kept;
}();

bool is_vowel(char byte) {
    return kept_bytes[static_cast<unsigned char>(byte)] == 0;
}

// For every 8-bit mask of bytes to keep, the positions of its set bits in
// order (a pshufb pattern that packs the kept bytes of 8 to the front), and
// how many there are.
struct pack_pattern {
    std::array<std::uint64_t, 256> positions;
    std::array<unsigned char, 256> counts;
};

constexpr pack_pattern pack_patterns = [] {
    pack_pattern table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        std::uint64_t positions = 0;
        unsigned count = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            if ((mask >> bit & 1U) != 0) {
                positions |= std::uint64_t{bit} << (8 * count++);
            }
        }
        table.positions[mask] = positions;
        table.counts[mask] = static_cast<unsigned char>(count);
    }
    return table;
}();

// A letter's case differs only in bit 0x20, and no other byte maps onto a
// lower-case vowel when that bit is set, so six comparisons find all twelve.
__attribute__((target("ssse3"))) unsigned vowel_mask(__m128i chunk) {
    const __m128i lower = _mm_or_si128(chunk, _mm_set1_epi8(0x20));
    __m128i vowels = _mm_cmpeq_epi8(lower, _mm_set1_epi8('a'));
    for (const char vowel : {'e', 'i', 'o', 'u', 'y'}) {
        vowels = _mm_or_si128(vowels, _mm_cmpeq_epi8(lower, _mm_set1_epi8(vowel)));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(vowels));
}

// Packs the kept bytes of one half of chunk (half 0 or 1) to out; always
// stores 8 bytes, of which only the returned number count.
__attribute__((target("ssse3"))) std::size_t pack_half(__m128i chunk, unsigned keep_mask, int half,
                                                       char *out) {
    const unsigned mask = keep_mask >> (8 * half) & 0xFFU;
    __m128i pattern =
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(&pack_patterns.positions[mask]));
    pattern = _mm_add_epi8(pattern, _mm_set1_epi8(static_cast<char>(8 * half)));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_shuffle_epi8(chunk, pattern));
    return pack_patterns.counts[mask];
}

// 16 bytes a step. The stores of a step end at most where the step's own 16
// bytes end, which are already loaded, so copying in place overwrites no
// unread byte, and a separate destination needs no room past size bytes.
__attribute__((target("ssse3"))) std::size_t copy_without_vowels_ssse3(const char *from,
                                                                       std::size_t size, char *to) {
    std::size_t kept = 0;
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i));
        const unsigned keep_mask = ~vowel_mask(chunk) & 0xFFFFU;
        if (keep_mask == 0xFFFFU) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to + kept), chunk);
            kept += 16;
            continue;
        }
        kept += pack_half(chunk, keep_mask, 0, to + kept);
        kept += pack_half(chunk, keep_mask, 1, to + kept);
    }
    return kept + copy_without_vowels_bytewise(from + i, size - i, to + kept);
}

} // namespace

std::size_t copy_without_vowels_bytewise(const char *from, std::size_t size, char *to) {
    // Branch-free: vowels are too frequent in text for a branch to predict.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const char byte = from[i];
        to[kept] = byte;
        kept += kept_bytes[static_cast<unsigned char>(byte)];
    }
    return kept;
}

std::size_t copy_without_vowels(const char *from, std::size_t size, char *to) {
    return __builtin_cpu_supports("ssse3") ? copy_without_vowels_ssse3(from, size, to)
                                           : copy_without_vowels_bytewise(from, size, to);
}

std::size_t find_first_vowel(const char *bytes, std::size_t size) {
    std::size_t i = 0;
    while (i < size && !is_vowel(bytes[i])) {
        ++i;
    }
    return i;
}
