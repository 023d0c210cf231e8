#include "vowel_filter.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

std::string reference_filter(const std::string &text) {
    std::string kept;
    for (const char c : text) {
        if (std::string_view("aeiouyAEIOUY").find(c) == std::string_view::npos) {
            kept += c;
        }
    }
    return kept;
}

// Every length up to a few vector steps, every byte value, mixes from no
// vowel to all vowels: the vector form must match the plain one exactly.
std::vector<std::string> samples() {
    // A fixed seed keeps failures reproducible.
    std::mt19937 generator(7); // NOLINT(cert-msc32-c,cert-msc51-cpp)
    const std::string vowels = "aeiouyAEIOUY";
    std::vector<std::string> texts;
    for (std::size_t size = 0; size <= 80; ++size) {
        for (const int vowel_percent : {0, 10, 50, 90, 100}) {
            std::string text(size, '\0');
            for (auto &c : text) {
                const bool vowel = static_cast<int>(generator() % 100) < vowel_percent;
                c = vowel ? vowels[generator() % vowels.size()] : static_cast<char>(generator());
            }
            texts.push_back(text);
        }
    }
    std::string every_byte;
    for (int b = 0; b < 256; ++b) {
        every_byte += static_cast<char>(b);
    }
    texts.push_back(every_byte);
    return texts;
}

TEST(copy_without_vowels, into_another_buffer_matches_the_plain_filter) {
    for (const auto &text : samples()) {
        // Exactly size bytes of room: a sanitizer build catches a store past it.
        std::vector<char> out(text.size());
        const std::size_t kept = copy_without_vowels(text.data(), text.size(), out.data());
        EXPECT_EQ(std::string(out.data(), kept), reference_filter(text)) << text.size();
    }
}

TEST(copy_without_vowels, in_place_matches_the_plain_filter) {
    for (const auto &text : samples()) {
        std::vector<char> bytes(text.begin(), text.end());
        const std::size_t kept = copy_without_vowels(bytes.data(), bytes.size(), bytes.data());
        EXPECT_EQ(std::string(bytes.data(), kept), reference_filter(text)) << text.size();

        std::vector<char> plain(text.begin(), text.end());
        const std::size_t plain_kept =
            copy_without_vowels_bytewise(plain.data(), plain.size(), plain.data());
        EXPECT_EQ(std::string(plain.data(), plain_kept), reference_filter(text));
    }
}

TEST(find_first_vowel, finds_either_case_or_reports_none) {
    EXPECT_EQ(find_first_vowel("", 0), 0U);
    EXPECT_EQ(find_first_vowel("bcd", 3), 3U);
    EXPECT_EQ(find_first_vowel("bcdY", 4), 3U);
    EXPECT_EQ(find_first_vowel("\xc3\xa9u", 3), 2U);
}

} // namespace
