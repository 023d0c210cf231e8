// Texts of a few of the rewrite's windows, on which it saves, moves its
// record and writes back many times.
#pragma once

#include "in_place_filter.h"
#include "vowel_texts.h"

#include <string>

// A third of vowels, where the kept bytes soon lag far behind the reads.
inline std::string vowel_rich() {
    return vowel_text(3 * quartet::letters::in_place_window_size + 1000);
}

// A vowel in 40000 bytes: nearly every byte needs saving before the kept
// bytes land on it.
inline std::string vowel_poor() {
    using namespace quartet::letters;
    std::string text(in_place_memory_size + in_place_window_size / 2, 'x');
    for (std::size_t at = 1234; at < text.size(); at += 40000) {
        text[at] = 'a';
    }
    return text;
}

// A window of vowels, then a third of vowels: the kept bytes lag a window
// behind the reads from the start, so no save is ever needed, and the record
// moves on alone, many times.
inline std::string vowels_first() {
    using namespace quartet::letters;
    return std::string(in_place_window_size, 'a') + vowel_text(6 * in_place_window_size + 1000);
}
