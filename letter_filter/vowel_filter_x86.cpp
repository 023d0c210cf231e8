// The filter's vector forms for x86 processors, each compiled for its own
// instruction set and run only where the processor has it.
#if defined(__x86_64__) || defined(__i386__)

#include "vowel_filter_forms.h"

#include <immintrin.h>

namespace quartet::letters {

namespace {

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

// All ones in each byte of chunk that is not a vowel, zero in each vowel. Two
// table look-ups by the low and the high half of each byte: the vowels are
// 0x41 0x45 0x49 0x4F 0x61 0x65 0x69 0x6F (high half 4 or 6, low half 1 5 9 F)
// and 0x55 0x59 0x75 0x79 (high half 5 or 7, low half 5 or 9); a byte is a
// vowel when the two look-ups share a bit.
__attribute__((target("avx2"))) __m256i kept_bytes_of(__m256i chunk) {
    const __m256i by_low = _mm256_setr_epi8(0, 1, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 0, 0, 1, //
                                            0, 1, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 0, 0, 1);
    const __m256i by_high = _mm256_setr_epi8(0, 0, 0, 0, 1, 2, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, //
                                             0, 0, 0, 0, 1, 2, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i low_half = _mm256_set1_epi8(0x0F);
    const __m256i low = _mm256_shuffle_epi8(by_low, _mm256_and_si256(chunk, low_half));
    const __m256i high =
        _mm256_shuffle_epi8(by_high, _mm256_and_si256(_mm256_srli_epi16(chunk, 4), low_half));
    return _mm256_cmpeq_epi8(_mm256_and_si256(low, high), _mm256_setzero_si256());
}

__attribute__((target("popcnt"))) std::size_t count_bits(unsigned bits) {
    return static_cast<std::size_t>(_mm_popcnt_u32(bits));
}

// The shuffle that packs the kept bytes of each 8-byte group of 32 to the
// front of that group: a shuffle moves bytes only within its 16-byte lane, so
// the second group of each lane takes its bytes from 8 further on.
__attribute__((target("avx2"))) __m256i group_patterns(unsigned keep) {
    const auto positions = [&](unsigned group) {
        return static_cast<long long>(pack_patterns.positions[keep >> (8 * group) & 0xFFU]);
    };
    const __m256i patterns =
        _mm256_set_epi64x(positions(3), positions(2), positions(1), positions(0));
    return _mm256_add_epi8(patterns,
                           _mm256_set_epi64x(0x0808080808080808, 0, 0x0808080808080808, 0));
}

} // namespace

bool runs_ssse3() {
    return __builtin_cpu_supports("ssse3");
}

bool runs_avx2() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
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

// 32 bytes a step, packed by one shuffle into four 8-byte groups, each stored
// where the kept bytes of the groups before it end. It uses no pext, which
// some processors with AVX2 run in microcode, many times slower. Each 8-byte
// store ends at most where its own group ends, and a step loads all its bytes
// before it stores any, so copying in place overwrites no unread byte, and a
// separate destination needs no room past size bytes.
__attribute__((target("avx2,popcnt"))) std::size_t
copy_without_vowels_avx2(const char *from, std::size_t size, char *to) {
    std::size_t kept = 0;
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        const __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + i));
        const auto keep = static_cast<unsigned>(_mm256_movemask_epi8(kept_bytes_of(chunk)));
        if (keep == 0xFFFFFFFFU) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + kept), chunk);
            kept += 32;
            continue;
        }
        const __m256i packed = _mm256_shuffle_epi8(chunk, group_patterns(keep));
        const __m128i low = _mm256_castsi256_si128(packed);
        const __m128i high = _mm256_extracti128_si256(packed, 1);
        // Each group's place is the kept bytes of the groups before it.
        const std::size_t place1 = kept + count_bits(keep & 0xFFU);
        const std::size_t place2 = kept + count_bits(keep & 0xFFFFU);
        const std::size_t place3 = kept + count_bits(keep & 0xFFFFFFU);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(to + kept), low);
        _mm_storeh_pi(reinterpret_cast<__m64 *>(to + place1), _mm_castsi128_ps(low));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(to + place2), high);
        _mm_storeh_pi(reinterpret_cast<__m64 *>(to + place3), _mm_castsi128_ps(high));
        kept += count_bits(keep);
    }
    return kept + copy_without_vowels_bytewise(from + i, size - i, to + kept);
}

} // namespace quartet::letters

#endif
