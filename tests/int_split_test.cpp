#include "int_split.h"

#include "capture_stdout.h"
#include "expected_trace.h"
#include "scan.h"
#include "split_model.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <malloc.h>
#include <optional>
#include <pthread.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <wchar.h>

using namespace quartet::split;

namespace {

// Runs body once with each form of the scanner that this processor runs, and
// then puts back the form that was in use.
void with_each_form(const std::function<void()> &body) {
    const std::string before = scan_form_in_use().name;
    for (const scan_form &form : scan_forms()) {
        if (form.runs()) {
            ASSERT_TRUE(use_scan_form(form.name));
            SCOPED_TRACE(std::string("form ") + form.name);
            body();
        }
    }
    ASSERT_TRUE(use_scan_form(before.c_str()));
}

// A form can be forced by name, for measurements; an unknown name changes
// nothing.
TEST(scan_forms, any_that_runs_can_be_chosen_by_name) {
    const std::string before = scan_form_in_use().name;
    ASSERT_TRUE(use_scan_form("words"));
    EXPECT_STREQ(scan_form_in_use().name, "words");
    EXPECT_FALSE(use_scan_form("no such form"));
    EXPECT_STREQ(scan_form_in_use().name, "words");
    for (const scan_form &form : scan_forms()) {
        EXPECT_EQ(use_scan_form(form.name), form.runs()) << form.name;
    }
    ASSERT_TRUE(use_scan_form(before.c_str()));
}

// The count and its trace, then the values and their trace, of one text, each
// as the plain model of the rules gives them.
void expect_as_the_rules_say(const std::string &text) {
    const model_result expected = model(text);
    int32_t count = -1;
    int32_t *values = nullptr;
    const std::string traces = capture_stdout([&] {
        count = int_count_from_str(text.c_str());
        values = int_list_from_str(text.c_str());
    });
    const std::string trace = expected_trace(text, expected.examined);
    EXPECT_EQ(count, expected.accepted ? static_cast<int32_t>(expected.tokens.size()) : 0) << text;
    EXPECT_TRUE(traces == trace + trace) << text;
    ASSERT_EQ(values != nullptr, expected.accepted) << text;
    if (values != nullptr) {
        EXPECT_EQ(std::vector<int32_t>(values, values + expected.tokens.size()), expected.tokens)
            << text;
        std::free(values);
    }
}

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

// A token of exactly eight digits, the most one word holds, then enough short
// ones that it lies in a block of 64 bytes that the values walk takes whole.
split_case eight_digits_in_a_block() {
    split_case c{"12345678 ", tokens{12345678}, 0};
    for (int i = 0; i < 40; ++i) {
        c.text += "1 ";
        c.tokens->push_back(1);
    }
    c.examined = c.text.size();
    return c;
}

class split : public testing::TestWithParam<split_case> {};

TEST_P(split, count_and_trace) {
    const auto &c = GetParam();
    with_each_form([&] {
        int32_t count = -1;
        const std::string trace =
            capture_stdout([&] { count = int_count_from_str(c.text.c_str()); });
        EXPECT_EQ(count, c.tokens ? static_cast<int32_t>(c.tokens->size()) : 0);
        EXPECT_EQ(trace, expected_trace(c.text, c.examined));
    });
}

TEST_P(split, list_and_trace) {
    const auto &c = GetParam();
    with_each_form([&] {
        int32_t *values = nullptr;
        const std::string trace =
            capture_stdout([&] { values = int_list_from_str(c.text.c_str()); });
        EXPECT_EQ(trace, expected_trace(c.text, c.examined));
        if (!c.tokens) {
            EXPECT_EQ(values, nullptr);
            return;
        }
        ASSERT_NE(values, nullptr);
        EXPECT_EQ(tokens(values, values + c.tokens->size()), *c.tokens);
        std::free(values);
    });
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
        // A second minus sees the negated value: -5 here, which it rejects;
        // and -3000000000, which wraps to a positive value that it negates.
        split_case{"1-5- ", rejected, 4}, split_case{"3-000000000- ", tokens{-1294967296}, 13},
        eight_digits_in_a_block(),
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

#if defined(__GLIBC__)
// A trace too long for the stack's buffer goes out through one from the heap,
// given back when the trace is out.
TEST(trace, a_long_one_gives_its_memory_back) {
    const std::string text = repeated_tokens(100000);
    std::size_t before = 0;
    std::size_t after = 0;
    (void)capture_stdout([&] {
        int_count_from_str(text.c_str()); // stdio's own buffers, taken once
        before = mallinfo2().uordblks;
        for (int call = 0; call < 3; ++call) {
            int_count_from_str(text.c_str());
        }
        after = mallinfo2().uordblks;
    });
    EXPECT_EQ(after, before);
}
#endif

TEST(trace, stops_at_a_rejecting_byte_inside_a_block) {
    std::string text = repeated_tokens(200000);
    text[123456] = 'x';
    const std::string trace =
        capture_stdout([&] { EXPECT_EQ(int_count_from_str(text.c_str()), 0); });
    EXPECT_EQ(trace, expected_trace(text, 123457));
}

// Texts long enough to take many blocks of 64 bytes, with runs of blanks,
// minus signs and wrapping values falling anywhere against them, and some
// spoiled by one byte anywhere, near the end too.
TEST(scan, agrees_with_the_rules_on_long_texts) {
    // Tokens of up to 15 digits, of 16 and 17, and of 80 that no 16 bytes
    // hold, besides those with minus signs, one of them a second in its token.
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
    const std::vector<std::string> blanks = {" ",   " ",         "  ",
                                             "   ", "         ", std::string(70, ' ')};
    // Both neighbours of the digits, a second minus sign in one token, and bytes
    // beside the others by value or but for the high bit.
    const std::vector<std::string> spoilers = {"/",    ":", "-",    "12-3-", "x", "\t",
                                               "\x1f", "!", "\xb0", "\xa0",  ",", "."};
    // The same texts on every run, so that a failure can be seen again.
    std::mt19937 random(2026); // NOLINT(cert-msc32-c,cert-msc51-cpp)
    std::vector<std::string> texts;
    for (int round = 0; round < 300; ++round) {
        const std::size_t size = 9 + random() % 3000;
        std::string text = round % 7 == 0 ? "  " : "";
        while (text.size() < size) {
            text += pieces[random() % pieces.size()];
            text += blanks[random() % blanks.size()];
        }
        text.resize(size);
        if (round % 3 != 0) {
            // Anywhere, or among the last 80 bytes, past the last whole block.
            const std::size_t at =
                round % 3 == 1 ? random() % size : size - 1 - random() % 80 % size;
            text.replace(at, 1, spoilers[random() % spoilers.size()]);
        }
        texts.push_back(text);
    }
    with_each_form([&] {
        for (const std::string &text : texts) {
            expect_as_the_rules_say(text);
        }
    });
}

// Each rule at every place against the blocks of 64 bytes: texts of valid
// tokens with one thing in them at each position from 0 to 140, and from 0 to
// 81 bytes after it, so that it falls at every position in the first blocks, on
// their edges, and in the last bytes, which no whole block covers.
TEST(scan, every_rule_at_every_place_against_the_blocks) {
    const std::vector<std::string> things = {"/",
                                             ":",
                                             "12-3-",
                                             "7-",
                                             "5-5",
                                             "0-",
                                             "-",
                                             " ",
                                             "  ",
                                             std::string(70, ' '),
                                             "\x80",
                                             "\t",
                                             "a",
                                             "9-9-",
                                             "99999999999",
                                             "12345678901234567",
                                             "1234567890123456"};
    const std::string filler = "1 23 456 7890 ";
    const auto filled = [&](std::size_t size) {
        std::string text;
        while (text.size() < size) {
            text += filler;
        }
        text.resize(size);
        return text;
    };
    with_each_form([&] {
        for (const std::string &thing : things) {
            for (std::size_t at = 0; at <= 140; ++at) {
                for (const std::size_t after :
                     std::vector<std::size_t>{0, 1, 2, 15, 16, 17, 63, 64, 65, 81}) {
                    expect_as_the_rules_say(filled(at) + thing + filled(after));
                }
            }
        }
    });
}

// The scanner reads blocks and words of bytes where it can, but never a byte past
// the terminating NUL: here the page after it cannot be read at all.
TEST(scan, reads_nothing_past_the_end_of_the_text) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *area =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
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
        with_each_form([&] {
            (void)capture_stdout([&] {
                (void)int_count_from_str(text);
                std::free(int_list_from_str(text));
            });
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

// A caller's thread whose stack is 64 KiB, set up by the caller, as thread
// pools and coroutines do: both functions, on long texts, stay within it and
// leave the memory below it as it was.
struct stack_run {
    std::string text;
    int32_t count = -1;
    int32_t *values = nullptr;
};

void *count_and_list(void *shared) {
    auto &run = *static_cast<stack_run *>(shared);
    run.count = int_count_from_str(run.text.c_str());
    run.values = int_list_from_str(run.text.c_str());
    return nullptr;
}

TEST(caller_stack, of_64_kib_is_enough) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer keeps its own data, most of a MiB, on every thread's stack";
#endif
    constexpr std::size_t usable = std::size_t{64} << 10;
    // Some systems set a larger least stack (128 KiB on arm64); the thread
    // then gets that, and all of it but the top 64 KiB is watched too.
    const std::size_t stack_size =
        std::max(usable, static_cast<std::size_t>(sysconf(_SC_THREAD_STACK_MIN)));
    constexpr std::size_t below_size = std::size_t{64} << 10;
    const std::size_t watched = below_size + stack_size - usable;
    constexpr unsigned char canary = 0xA5;
    void *area = mmap(nullptr, below_size + stack_size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    // A stack grows down, so a thread that outgrew its 64 KiB would write here.
    std::memset(area, canary, watched);
    stack_run run;
    run.text = repeated_tokens(300000) + " 7- 5-5 ";
    const model_result expected = model(run.text);
    with_each_form([&] {
        pthread_attr_t attributes;
        ASSERT_EQ(pthread_attr_init(&attributes), 0);
        ASSERT_EQ(
            pthread_attr_setstack(&attributes, static_cast<char *>(area) + below_size, stack_size),
            0);
        const std::string traces = capture_stdout([&] {
            pthread_t thread{};
            ASSERT_EQ(pthread_create(&thread, &attributes, count_and_list, &run), 0);
            ASSERT_EQ(pthread_join(thread, nullptr), 0);
        });
        pthread_attr_destroy(&attributes);
        EXPECT_EQ(run.count, static_cast<int32_t>(expected.tokens.size()));
        ASSERT_NE(run.values, nullptr);
        EXPECT_EQ(std::vector<int32_t>(run.values, run.values + expected.tokens.size()),
                  expected.tokens);
        std::free(run.values);
        const std::string trace = expected_trace(run.text, expected.examined);
        EXPECT_TRUE(traces == trace + trace);
        const auto *below = static_cast<const unsigned char *>(area);
        EXPECT_TRUE(std::all_of(below, below + watched, [](unsigned char byte) {
            return byte == canary;
        })) << "the thread's stack outgrew 64 KiB";
    });
    munmap(area, below_size + stack_size);
}

// A caller that made standard output wide-oriented, where glibc's byte output
// writes nothing: the results are as ever, nothing is written, and the
// stream's error indicator is set, as after a failed write. Run in a child
// process, whose standard output can be made wide for good.
TEST(wide_stdout, is_told_by_the_error_indicator) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)std::fflush(stdout);
        (void)dup2(out[1], STDOUT_FILENO);
        (void)close(out[0]);
        (void)close(out[1]);
        // Reopened, the stream has no orientation yet: the test runner's own
        // output made it byte-oriented.
        bool as_told = std::freopen(nullptr, "w", stdout) != nullptr && fwide(stdout, 1) > 0;
        as_told = as_told && int_count_from_str("12 3 ") == 2 && ferror(stdout) != 0;
        clearerr(stdout);
        int32_t *values = int_list_from_str("4 5 ");
        as_told =
            as_told && values != nullptr && values[0] == 4 && values[1] == 5 && ferror(stdout) != 0;
        std::free(values);
        clearerr(stdout);
        // Nothing to write, nothing lost.
        as_told = as_told && int_count_from_str("") == 0 && ferror(stdout) == 0;
        _exit(as_told ? 0 : 1);
    }
    (void)close(out[1]);
    std::string written;
    char chunk[256];
    for (ssize_t got = 0; (got = read(out[0], chunk, sizeof chunk)) > 0;) {
        written.append(chunk, static_cast<std::size_t>(got));
    }
    (void)close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a result, the error indicator or the orientation was not as told";
#if defined(__GLIBC__)
    EXPECT_EQ(written, "");
#endif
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
