// Each form's walks, defined in the file built for its instruction set.
#pragma once

#include "scan.h"

namespace quartet::split {

// Any machine: 64-bit words.
scan_result count_in_words(const char *text, std::size_t length);
void store_values_in_words(const char *text, std::size_t length, int32_t *values, int32_t count);

// x86 with SSSE3: blocks classified 16 bytes at a time, and values made in
// one vector register.
bool runs_ssse3();
scan_result count_with_ssse3(const char *text, std::size_t length);
void store_values_with_ssse3(const char *text, std::size_t length, int32_t *values, int32_t count);

} // namespace quartet::split
