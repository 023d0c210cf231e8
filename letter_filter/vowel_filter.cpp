#include "vowel_filter.h"

#include "vowel_filter_forms.h"

#include <array>

namespace {

constexpr vowel_filter_form bytewise{"bytewise", copy_without_vowels_bytewise};

#if VOWEL_FILTER_X86
constexpr vowel_filter_form ssse3{"ssse3", copy_without_vowels_ssse3};

bool runs_ssse3() {
    return __builtin_cpu_supports("ssse3");
}
#endif

#if VOWEL_FILTER_AVX2
constexpr vowel_filter_form avx2{"avx2", copy_without_vowels_avx2};

// The AVX2 form packs bytes with pext, which the first two generations of
// AMD's Zen run in microcode, many times slower than their SSSE3 shuffles.
bool runs_avx2() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("popcnt") && !__builtin_cpu_is("znver1") &&
           !__builtin_cpu_is("znver2");
}
#endif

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

std::span<const vowel_filter_form> vowel_filter_forms() {
#if VOWEL_FILTER_AVX2
    static constexpr std::array<vowel_filter_form, 3> x86_64_forms{bytewise, ssse3, avx2};
    if (runs_avx2()) {
        return x86_64_forms;
    }
#endif
#if VOWEL_FILTER_X86
    static constexpr std::array<vowel_filter_form, 2> x86_forms{bytewise, ssse3};
    if (runs_ssse3()) {
        return x86_forms;
    }
#endif
    static constexpr std::array<vowel_filter_form, 1> portable_forms{bytewise};
    return portable_forms;
}

std::size_t copy_without_vowels(const char *from, std::size_t size, char *to) {
    return vowel_filter_forms().back().copy(from, size, to);
}
