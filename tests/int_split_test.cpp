#include "int_split.h"

#include "capture_stdout.h"
#include "expected_trace.h"
#include "split_model.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

struct split_case {
    std::string text;
    std::optional<std::vector<int32_t>> tokens; // none when the text is rejected
    std::size_t examined;                       // bytes traced before the walk ends
};

std::ostream &operator<<(std::ostream &out, const split_case &c) {
    return out << '"' << c.text << '"';
}

using tokens = std::vector<int32_t>;
constexpr auto rejected = std::nullopt;

class split : public testing::TestWithParam<split_case> {};

TEST_P(split, count_and_trace) {
    const auto &c = GetParam();
    int32_t count = -1;
    const std::string trace = capture_stdout([&] { count = int_count_from_str(c.text.c_str()); });
    EXPECT_EQ(count, c.tokens ? static_cast<int32_t>(c.tokens->size()) : 0);
    EXPECT_EQ(trace, expected_trace(c.text, c.examined));
}

TEST_P(split, list_and_trace) {
    const auto &c = GetParam();
    int32_t *values = nullptr;
    const std::string trace = capture_stdout([&] { values = int_list_from_str(c.text.c_str()); });
    EXPECT_EQ(trace, expected_trace(c.text, c.examined));
    if (!c.tokens) {
        EXPECT_EQ(values, nullptr);
        return;
    }
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(tokens(values, values + c.tokens->size()), *c.tokens);
    std::free(values);
}

INSTANTIATE_TEST_SUITE_P(
    texts, split,
    testing::Values(
        split_case{"", tokens{}, 0}, split_case{"42", tokens{}, 2},
        split_case{"1 2 3", tokens{1, 2}, 5}, split_case{"1 2 3 ", tokens{1, 2, 3}, 6},
        split_case{" 1 2 3 ", tokens{0, 1, 2, 3}, 7}, split_case{" ", tokens{0}, 1},
        split_case{"   ", tokens{0}, 3},
        // A run of blanks closes the token that came before it.
        split_case{"12   34 ", tokens{12, 34}, 8}, split_case{"12   34   ", tokens{12, 34}, 10},
        split_case{"   5 ", tokens{0, 5}, 5},
        split_case{"12 345 678 90 ", tokens{12, 345, 678, 90}, 14},
        // A minus follows the digits it negates; later digits build on the negated value.
        split_case{"7- 8 ", tokens{-7, 8}, 5}, split_case{"5-5 ", tokens{-45}, 4},
        split_case{"10-20 ", tokens{-980}, 6}, split_case{"0 ", tokens{0}, 2},
        // Values wrap modulo 2^32.
        split_case{"99999999999 ", tokens{1215752191}, 12},
        split_case{"4294967295 ", tokens{-1}, 11}, split_case{"2147483648 ", tokens{INT32_MIN}, 11},
        split_case{"2147483647 ", tokens{INT32_MAX}, 11},
        // A minus needs a value greater than 0 before it.
        split_case{"-7 ", rejected, 1}, split_case{"3 -4 ", rejected, 3},
        split_case{"0- ", rejected, 2}, split_case{"5-- ", rejected, 3},
        split_case{"5 - ", rejected, 3}, split_case{"2147483648- ", rejected, 11},
        // Any byte other than digits, blanks and minus signs rejects the text where it stands.
        split_case{"1a ", rejected, 2}, split_case{"1 2 x 3 ", rejected, 5},
        split_case{"1\t2 ", rejected, 2}, split_case{"1\n", rejected, 2},
        split_case{"\r", rejected, 1}, split_case{"1\x7f ", rejected, 2},
        split_case{"12\x80 ", rejected, 3}, split_case{"\xff", rejected, 1},
        split_case{"\x01 ", rejected, 1}, split_case{"+1 ", rejected, 1},
        split_case{"%s%n%d ", rejected, 1}, split_case{"1 %% ", rejected, 3}));

std::string repeated_tokens(std::size_t size) {
    std::string text;
    while (text.size() < size) {
        text += "12 345 678 90 ";
    }
    text.resize(size);
    return text;
}

TEST(trace, numbers_positions_across_every_added_digit) {
    // Lines go out ten at a time, so the lengths end a block early, late and
    // exactly; positions up to a million cross 9, 99, ..., 999999.
    for (const std::size_t size : {std::size_t{10002}, std::size_t{100000}, std::size_t{1000013}}) {
        const std::string text = repeated_tokens(size);
        const std::string trace = capture_stdout([&] { int_count_from_str(text.c_str()); });
        EXPECT_EQ(trace, expected_trace(text, text.size())) << size;
    }
}

TEST(trace, stops_at_a_rejecting_byte_inside_a_block) {
    std::string text = repeated_tokens(200000);
    text[123456] = 'x';
    const std::string trace = capture_stdout([&] { EXPECT_EQ(int_count_from_str(text.c_str()), 0); });
    EXPECT_EQ(trace, expected_trace(text, 123457));
}

// Texts long enough that the scanner takes most of them eight bytes at a time,
// with runs of blanks, minus signs and wrapping values falling anywhere against
// those steps, and a third of them spoiled by one byte.
TEST(scan, agrees_with_the_rules_on_long_texts) {
    // Tokens of up to 15 digits, of 16 and 17, and of 80 that no 16 bytes
    // hold, besides those with minus signs.
    const std::vector<std::string> pieces = {"7-",
                                             "5-5",
                                             "12",
                                             "3",
                                             "999999999",
                                             "0",
                                             "64",
                                             "4294967296",
                                             "31-4",
                                             "2147483647-",
                                             "8",
                                             "1-2",
                                             "42949672961",
                                             "90",
                                             "123456789012345",
                                             "9876543210987654",
                                             "11111111111111111",
                                             std::string(40, '7') + std::string(40, '3')};
    // Runs of blanks longer than a block of 64 bytes, too.
    const std::vector<std::string> blanks = {" ", " ", "  ", "   ", "         ",
                                             std::string(70, ' ')};
    // Bytes beside the digits and the blank, by value or but for the high bit.
    const std::string spoilers = "-x\t/:\x1f!\xb0\xa0";
    // The same texts on every run, so that a failure can be seen again.
    std::mt19937 random(2026); // NOLINT(cert-msc32-c,cert-msc51-cpp)
    for (int round = 0; round < 300; ++round) {
        const std::size_t size = 9 + random() % 3000;
        std::string text = round % 7 == 0 ? "  " : "";
        while (text.size() < size) {
            text += pieces[random() % pieces.size()];
            text += blanks[random() % blanks.size()];
        }
        text.resize(size);
        if (round % 3 == 1) {
            text[random() % size] = spoilers[random() % spoilers.size()];
        }
        const model_result expected = model(text);
        int32_t count = -1;
        const std::string trace = capture_stdout([&] { count = int_count_from_str(text.c_str()); });
        EXPECT_EQ(count, expected.accepted ? static_cast<int32_t>(expected.tokens.size()) : 0)
            << text;
        EXPECT_EQ(trace, expected_trace(text, expected.examined)) << text;
        int32_t *values = nullptr;
        (void)capture_stdout([&] { values = int_list_from_str(text.c_str()); });
        ASSERT_EQ(values != nullptr, expected.accepted) << text;
        if (values != nullptr) {
            EXPECT_EQ(std::vector<int32_t>(values, values + expected.tokens.size()),
                      expected.tokens)
                << text;
            std::free(values);
        }
    }
}

// The scanner reads blocks and words of bytes where it can, but never a byte past
// the terminating NUL: here the page after it cannot be read at all.
TEST(scan, reads_nothing_past_the_end_of_the_text) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *area = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    char *const guard = static_cast<char *>(area) + page;
    ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
    const std::string sample = "12 345  6789 0 1-2 ";
    // Past two blocks of 64 bytes and the 16 bytes read beyond them.
    for (std::size_t length = 0; length <= 12 * sample.size(); ++length) {
        char *const text = guard - length - 1;
        for (std::size_t i = 0; i < length; ++i) {
            text[i] = sample[i % sample.size()];
        }
        text[length] = '\0';
        (void)capture_stdout([&] {
            (void)int_count_from_str(text);
            std::free(int_list_from_str(text));
        });
    }
    munmap(area, 2 * page);
}

TEST(trace, sits_between_what_the_caller_prints_before_and_after) {
    const std::string out = capture_stdout([] {
        std::printf("before\n");
        int_count_from_str("7 ");
        std::printf("after\n");
    });
    EXPECT_EQ(out, "before\nstr[0]: 7\nstr[1]:  \nafter\n");
}

TEST(null_text, is_rejected) {
    const std::string out = capture_stdout([] {
        EXPECT_EQ(int_count_from_str(nullptr), 0);
        EXPECT_EQ(int_list_from_str(nullptr), nullptr);
    });
    EXPECT_EQ(out, "");
}

TEST(list, without_tokens_is_a_real_array) {
    capture_stdout([] {
        int32_t *values = int_list_from_str("42");
        EXPECT_NE(values, nullptr);
        std::free(values);
    });
}

#if UINTPTR_MAX > 0xFFFFFFFFU
// A text of 2^31 bytes, without holding 2 GiB: one 2 MiB block of digits mapped
// over and over, then a page that ends it with a NUL.
class text_of_2_gib : public testing::Test {
  protected:
    static constexpr std::size_t block = std::size_t{2} << 20;
    static constexpr std::size_t text_size = std::size_t{1} << 31;

    void SetUp() override {
        const long page = sysconf(_SC_PAGESIZE);
        mapped_ = text_size + static_cast<std::size_t>(page);
        void *area = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(area, MAP_FAILED);
        area_ = static_cast<char *>(area);
        const int digits = memfd_create("digits", 0);
        ASSERT_GE(digits, 0);
        ASSERT_EQ(ftruncate(digits, static_cast<off_t>(block)), 0);
        void *first = mmap(area_, block, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, digits, 0);
        ASSERT_EQ(first, area_);
        std::fill(area_, area_ + block, '1');
        for (std::size_t offset = block; offset < text_size; offset += block) {
            ASSERT_EQ(mmap(area_ + offset, block, PROT_READ, MAP_SHARED | MAP_FIXED, digits, 0),
                      area_ + offset);
        }
        close(digits);
        area_[text_size] = '\0';
    }

    void TearDown() override {
        if (area_ != nullptr) {
            munmap(area_, mapped_);
        }
    }

    char *area_ = nullptr;
    std::size_t mapped_ = 0;
};

TEST_F(text_of_2_gib, is_rejected_without_a_trace) {
    const std::string out = capture_stdout([&] {
        EXPECT_EQ(int_count_from_str(area_), 0);
        EXPECT_EQ(int_list_from_str(area_), nullptr);
    });
    EXPECT_EQ(out, "");
}
#else
TEST(text_of_2_gib, is_rejected_without_a_trace) {
    GTEST_SKIP() << "a 32-bit address space holds no object of 2^31 bytes";
}
#endif

} // namespace
