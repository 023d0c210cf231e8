#include "vowel_filter.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

// Test names and messages give a form by its name; found where the form's
// type is declared.
namespace quartet::letters {
inline void PrintTo(const vowel_filter_form &form, std::ostream *out) {
    *out << form.name;
}
} // namespace quartet::letters

using namespace quartet::letters;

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

// Every length up to a few of the widest vector steps, every byte value, mixes from no
// vowel to all vowels: the vector form must match the plain one exactly.
std::vector<std::string> samples() {
    // A fixed seed keeps failures reproducible.
    std::mt19937 generator(7); // NOLINT(cert-msc32-c,cert-msc51-cpp)
    const std::string vowels = "aeiouyAEIOUY";
    std::vector<std::string> texts;
    for (std::size_t size = 0; size <= 160; ++size) {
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

TEST(vowel_filter_forms, start_with_the_plain_one) {
    ASSERT_FALSE(vowel_filter_forms().empty());
    EXPECT_STREQ(vowel_filter_forms().front().name, "bytewise");
}

// Every form built for this architecture, so that a vector form is checked on
// every machine that runs it; a form this processor cannot run is skipped.
class vowel_filter_form_test : public testing::TestWithParam<vowel_filter_form> {
  protected:
    void SetUp() override {
        if (!GetParam().runs()) {
            GTEST_SKIP() << "this processor does not run the " << GetParam().name << " form";
        }
    }
};

TEST_P(vowel_filter_form_test, into_another_buffer_matches_the_plain_filter) {
    for (const auto &text : samples()) {
        // Exactly size bytes of room: a sanitizer build catches a store past it.
        std::vector<char> out(text.size());
        const std::size_t kept = GetParam().copy(text.data(), text.size(), out.data());
        EXPECT_EQ(std::string(out.data(), kept), reference_filter(text)) << text.size();
    }
}

TEST_P(vowel_filter_form_test, in_place_matches_the_plain_filter) {
    for (const auto &text : samples()) {
        std::vector<char> bytes(text.begin(), text.end());
        const std::size_t kept = GetParam().copy(bytes.data(), bytes.size(), bytes.data());
        EXPECT_EQ(std::string(bytes.data(), kept), reference_filter(text)) << text.size();
    }
}

INSTANTIATE_TEST_SUITE_P(forms, vowel_filter_form_test, testing::ValuesIn(vowel_filter_forms()),
                         [](const testing::TestParamInfo<vowel_filter_form> &param_info) {
                             return std::string(param_info.param.name);
                         });

TEST(copy_without_vowels, uses_the_form_chosen_by_name) {
    const std::string before = vowel_filter_form_in_use().name;
    ASSERT_TRUE(use_vowel_filter_form("bytewise"));
    EXPECT_STREQ(vowel_filter_form_in_use().name, "bytewise");
    EXPECT_FALSE(use_vowel_filter_form("no such form"));
    EXPECT_STREQ(vowel_filter_form_in_use().name, "bytewise");
    for (const vowel_filter_form &form : vowel_filter_forms()) {
        EXPECT_EQ(use_vowel_filter_form(form.name), form.runs()) << form.name;
    }
    ASSERT_TRUE(use_vowel_filter_form(before.c_str()));
}

} // namespace
