#include "vowel_filter.h"

#include "vowel_filter_forms.h"

#include "form_choice.h"

#include <array>
#include <atomic>

namespace quartet::letters {

namespace {

constexpr std::array forms {
    vowel_filter_form{"bytewise", [] { return true; }, copy_without_vowels_bytewise},
#if defined(__x86_64__) || defined(__i386__)
        vowel_filter_form{"ssse3", runs_ssse3, copy_without_vowels_ssse3},
        vowel_filter_form{"avx2", runs_avx2, copy_without_vowels_avx2},
#endif
#if defined(__aarch64__)
        vowel_filter_form{"neon", [] { return true; }, copy_without_vowels_neon},
#endif
};

// The threads that filter at once may each find it unset at first.
std::atomic<const vowel_filter_form *> in_use{nullptr};

} // namespace

std::size_t copy_without_vowels_bytewise(const char *from, std::size_t size, char *to) {
    // Branch-free: vowels are too frequent in text for a branch to predict.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const char byte = from[i];
        // Stored before it is known to count: after a vowel kept stays put, and the next byte
        // overwrites it. For "bat", t replaces a and 2 is returned. kept never passes i, so no
        // unread byte is lost in place.
        to[kept] = byte;
        kept += kept_bytes[static_cast<unsigned char>(byte)];
    }
    return kept;
}

std::span<const vowel_filter_form> vowel_filter_forms() {
    return forms;
}

const vowel_filter_form &vowel_filter_form_in_use() {
    return form_in_use(vowel_filter_forms(), in_use);
}

bool use_vowel_filter_form(const char *name) {
    return use_form(vowel_filter_forms(), in_use, name);
}

std::size_t copy_without_vowels(const char *from, std::size_t size, char *to) {
    return vowel_filter_form_in_use().copy(from, size, to);
}

} // namespace quartet::letters
