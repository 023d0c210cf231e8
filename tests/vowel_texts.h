// Texts to filter, and what filtering them must leave.
#pragma once

#include <algorithm>
#include <random>
#include <string>
#include <string_view>

inline std::string without_vowels(std::string text) {
    const auto vowel = [](char c) {
        return std::string_view("aeiouyAEIOUY").find(c) != std::string_view::npos;
    };
    text.erase(std::remove_if(text.begin(), text.end(), vowel), text.end());
    return text;
}

inline std::string random_bytes(std::size_t size, unsigned seed) {
    // A fixed seed keeps failures reproducible.
    std::mt19937 generator(seed); // NOLINT(cert-msc32-c,cert-msc51-cpp)
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(size, '\0');
    for (auto &b : bytes) {
        b = static_cast<char>(byte(generator));
    }
    return bytes;
}

// A text of exactly size bytes, a third of them vowels, a vowel never more
// than a few bytes away.
inline std::string vowel_text(std::size_t size) {
    std::string text;
    while (text.size() < size) {
        text += "Queueing aeiou idea; YAY! rhythm ";
    }
    text.resize(size);
    return text;
}
