/*
 * Sends copy_without_vowels to one of several equivalent forms. The first use picks a form this
 * processor runs and keeps its address in in_use for later calls, unless use_vowel_filter_form has
 * set one. The bytewise form also finishes the tail that the vector forms leave.
 */
#include "vowel_filter.h"

#include "vowel_filter_forms.h"

#include <array>
#include <atomic>
#include <cstring>

namespace quartet::letters {

namespace {

bool always() {
    return true;
}

constexpr std::array forms {
    vowel_filter_form{"bytewise", always, copy_without_vowels_bytewise},
#if defined(__x86_64__) || defined(__i386__)
        vowel_filter_form{"ssse3", runs_ssse3, copy_without_vowels_ssse3},
        vowel_filter_form{"avx2", runs_avx2, copy_without_vowels_avx2},
#endif
#if defined(__aarch64__)
        vowel_filter_form{"neon", always, copy_without_vowels_neon},
#endif
};

const vowel_filter_form *fastest_form() {
    const vowel_filter_form *fastest = forms.data();
    for (const vowel_filter_form &form : forms) {
        // The last form that runs wins, so the table must go from slowest to fastest: with both
        // ssse3 and avx2, avx2 is chosen.
        if (form.runs()) {
            fastest = &form;
        }
    }
    return fastest;
}

// Chosen once per process; the threads that filter at once may each find it
// unset at first, and choose the same.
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
    // Relaxed order is enough, as the forms pointed to are compile-time constants.
    const vowel_filter_form *form = in_use.load(std::memory_order_relaxed);
    if (form == nullptr) {
        form = fastest_form();
        in_use.store(form, std::memory_order_relaxed);
    }
    return *form;
}

bool use_vowel_filter_form(const char *name) {
    for (const vowel_filter_form &form : forms) {
        if (std::strcmp(form.name, name) == 0 && form.runs()) {
            in_use.store(&form, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

std::size_t copy_without_vowels(const char *from, std::size_t size, char *to) {
    return vowel_filter_form_in_use().copy(from, size, to);
}

} // namespace quartet::letters
