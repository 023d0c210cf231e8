// The filter's forms, each in the file built for its instruction set.
#pragma once

#include <array>
#include <cstddef>

inline constexpr std::array<unsigned char, 256> kept_bytes = [] {
    std::array<unsigned char, 256> kept{};
    kept.fill(1);
    for (const unsigned char vowel : {'a', 'e', 'i', 'o', 'u', 'y', 'A', 'E', 'I', 'O', 'U', 'Y'}) {
        kept[vowel] = 0;
    }
    return kept;
}();

std::size_t copy_without_vowels_bytewise(const char *from, std::size_t size, char *to);

#if defined(__x86_64__) || defined(__i386__)
#define VOWEL_FILTER_X86 1
std::size_t copy_without_vowels_ssse3(const char *from, std::size_t size, char *to);
#endif

#if defined(__x86_64__)
#define VOWEL_FILTER_AVX2 1
std::size_t copy_without_vowels_avx2(const char *from, std::size_t size, char *to);
#endif
