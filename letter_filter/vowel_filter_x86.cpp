// The filter's vector forms for x86 processors, each compiled for its own
// instruction set and run only where the processor has it.
#include "vowel_filter_forms.h"

#if VOWEL_FILTER_X86

#include <array>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

namespace {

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

} // namespace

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

#endif

#if VOWEL_FILTER_AVX2

namespace {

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

// The kept bytes of the 8 at group, packed to the low end of the result;
// selector holds all ones in each byte to keep.
__attribute__((target("bmi2"))) std::uint64_t pack_group(const char *group,
                                                         std::uint64_t selector) {
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, group, sizeof bytes);
    return _pext_u64(bytes, selector);
}

} // namespace

// 32 bytes a step, packed 8 at a time with pext, whose selectors are the
// comparison's own result; the four groups' places are found apart, so their
// stores do not wait on each other. Each 8-byte store ends at most where its
// own group ends, and a step reads all its groups before it stores any, so
// copying in place overwrites no unread byte, and a separate destination
// needs no room past size bytes.
__attribute__((target("avx2,bmi2,popcnt"))) std::size_t
copy_without_vowels_avx2(const char *from, std::size_t size, char *to) {
    std::size_t kept = 0;
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        const __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + i));
        const __m256i kept_lanes = kept_bytes_of(chunk);
        const auto keep = static_cast<unsigned>(_mm256_movemask_epi8(kept_lanes));
        if (keep == 0xFFFFFFFFU) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + kept), chunk);
            kept += 32;
            continue;
        }
        alignas(32) std::array<std::uint64_t, 4> selectors{};
        _mm256_store_si256(reinterpret_cast<__m256i *>(selectors.data()), kept_lanes);
        const std::uint64_t packed0 = pack_group(from + i, selectors[0]);
        const std::uint64_t packed1 = pack_group(from + i + 8, selectors[1]);
        const std::uint64_t packed2 = pack_group(from + i + 16, selectors[2]);
        const std::uint64_t packed3 = pack_group(from + i + 24, selectors[3]);
        // Each group's place is the kept bytes of the groups before it.
        const std::size_t place1 = kept + count_bits(keep & 0xFFU);
        const std::size_t place2 = kept + count_bits(keep & 0xFFFFU);
        const std::size_t place3 = kept + count_bits(keep & 0xFFFFFFU);
        std::memcpy(to + kept, &packed0, sizeof packed0);
        std::memcpy(to + place1, &packed1, sizeof packed1);
        std::memcpy(to + place2, &packed2, sizeof packed2);
        std::memcpy(to + place3, &packed3, sizeof packed3);
        kept += count_bits(keep);
    }
    return kept + copy_without_vowels_bytewise(from + i, size - i, to + kept);
}

#endif
