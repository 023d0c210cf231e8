// What the filter's forms share: the tables they look bytes up in, and each
// form's function, defined in the file built for its instruction set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quartet::letters {

inline constexpr std::array<unsigned char, 256> kept_bytes = [] {
    std::array<unsigned char, 256> kept{};
    kept.fill(1);
    for (const char vowel : {'a', 'e', 'i', 'o', 'u', 'y', 'A', 'E', 'I', 'O', 'U', 'Y'}) {
        kept[static_cast<unsigned char>(vowel)] = 0;
    }
    return kept;
}();

// For every 8-bit mask of bytes to keep, the positions of its set bits in
// order (a byte shuffle that packs the kept bytes of 8 to the front), and how
// many there are.
struct pack_pattern {
    std::array<std::uint64_t, 256> positions;
    std::array<unsigned char, 256> counts;
};

inline constexpr pack_pattern pack_patterns = [] {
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

std::size_t copy_without_vowels_bytewise(const char *from, std::size_t size, char *to);

// x86: SSSE3, and AVX2.
bool runs_ssse3();
std::size_t copy_without_vowels_ssse3(const char *from, std::size_t size, char *to);
bool runs_avx2();
std::size_t copy_without_vowels_avx2(const char *from, std::size_t size, char *to);

// arm64: NEON, which every such processor has.
std::size_t copy_without_vowels_neon(const char *from, std::size_t size, char *to);

} // namespace quartet::letters
