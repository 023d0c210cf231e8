// What the tests of consonly share: the program, its fault library, and the
// texts it is run on.
#pragma once

#include "run_program.h"

#include <algorithm>
#include <random>
#include <string>
#include <string_view>

#ifndef FAULT_LIBRARY
#error "FAULT_LIBRARY must name the built fault injection library"
#endif

inline std::string consonly() {
    return program_path("consonly");
}

// A run with the fault library preloaded and the faults it names armed.
inline run_options with_faults(const std::string &faults) {
    run_options options;
    options.environment = {"LD_PRELOAD=" FAULT_LIBRARY, "QUARTET_FAULT=" + faults};
    return options;
}

// The fault library and AddressSanitizer's runtime claim the same calls.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WITHOUT_FAULT_LIBRARY()                                                               \
    GTEST_SKIP() << "the preloaded fault library and the sanitizer runtime claim the same calls"
#else
#define SKIP_WITHOUT_FAULT_LIBRARY() (void)0
#endif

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

// The test's name for a list of faults.
inline std::string test_name(std::string faults) {
    std::replace(faults.begin(), faults.end(), '-', '_');
    std::replace(faults.begin(), faults.end(), ',', '_');
    return faults;
}
