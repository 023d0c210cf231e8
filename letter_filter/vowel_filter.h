// Dropping the twelve vowel bytes (a e i o u y, in either case) from text.
#pragma once

#include <cstddef>
#include <span>

namespace quartet::letters {

// Copies the bytes of from[0, size) that are not vowels to to, in order, and
// returns their number. to has room for size bytes, and is either from itself
// or a buffer that does not overlap it. Bytes are compared by value, so bytes
// from 0x80 up (accented letters in any encoding) are kept. Uses the form in
// use, which is the fastest that this processor runs unless one was chosen.
std::size_t copy_without_vowels(const char *from, std::size_t size, char *to);

// One way of doing copy_without_vowels; every form gives the same result.
struct vowel_filter_form {
    const char *name;
    // Whether this processor has what the form needs.
    bool (*runs)();
    std::size_t (*copy)(const char *from, std::size_t size, char *to);
};

// Every form built for this architecture, whether this processor runs it or
// not: the plain byte-at-a-time one first, and the faster ones after it.
std::span<const vowel_filter_form> vowel_filter_forms();

// The form copy_without_vowels uses.
const vowel_filter_form &vowel_filter_form_in_use();

// Makes copy_without_vowels use the form of that name, for tests and
// measurements; false, changing nothing, when there is none or this processor
// does not run it.
bool use_vowel_filter_form(const char *name);

} // namespace quartet::letters
