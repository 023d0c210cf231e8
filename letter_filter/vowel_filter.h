// Dropping the twelve vowel bytes (a e i o u y, in either case) from text.
#pragma once

#include <cstddef>

// Copies the bytes of from[0, size) that are not vowels to to, in order, and
// returns their number. to has room for size bytes, and is either from itself
// or a buffer that does not overlap it. Bytes are compared by value, so bytes
// from 0x80 up (accented letters in any encoding) are kept.
std::size_t copy_without_vowels(const char *from, std::size_t size, char *to);

// The plain byte-at-a-time form, used where SSSE3 is missing; the vector form
// is checked against it.
std::size_t copy_without_vowels_bytewise(const char *from, std::size_t size, char *to);

// The position of the first vowel in bytes[0, size), or size when there is none.
std::size_t find_first_vowel(const char *bytes, std::size_t size);
