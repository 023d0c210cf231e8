/*
 * Runs the built program as a child process and compares its output, error text and exit status
 * with exact expectations. A table of command lines covers the trace, the count and the usage
 * message; separate tests cover unusual argv[0] values and a standard output that cannot be
 * written. Each run gets its own process through run_program, so no state passes between tests.
 */
#include "run_program.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::string vuvezeruz() {
    return program_path("vuvezeruz");
}

struct run_case {
    std::vector<std::string> args;
    std::string out;
    int status;
};

// GoogleTest prints a failing parameter with this; the quotes keep an empty argument or a trailing
// blank visible.
std::ostream &operator<<(std::ostream &out, const run_case &c) {
    for (const auto &arg : c.args) {
        out << '"' << arg << "\" ";
    }
    return out;
}

class vuvezeruz_run : public testing::TestWithParam<run_case> {};

TEST_P(vuvezeruz_run, prints_trace_and_count) {
    const auto &c = GetParam();
    const program_result result = run_program(vuvezeruz(), c.args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
}

std::string usage() {
    return "Usage: " + vuvezeruz() + " <string>\n";
}

// A number counts once a blank follows it: "1 2 3" gives 2 ints, as "12 3 " does, because nothing
// closes the last 3. Rejected text still exits with 0; zero, two or three arguments give the usage
// and 255.
INSTANTIATE_TEST_SUITE_P(
    command_lines, vuvezeruz_run,
    testing::Values(
        run_case{{"12 3 "}, "str[0]: 1\nstr[1]: 2\nstr[2]:  \nstr[3]: 3\nstr[4]:  \n2 ints\n", 0},
        run_case{{""}, "0 ints\n", 0},
        run_case{{"1 2 3"}, "str[0]: 1\nstr[1]:  \nstr[2]: 2\nstr[3]:  \nstr[4]: 3\n2 ints\n", 0},
        // A rejected text is traced up to the byte that rejects it and counts 0.
        run_case{{"1a 2 "}, "str[0]: 1\nstr[1]: a\n0 ints\n", 0},
        run_case{{"%n%s "}, "str[0]: %\n0 ints\n", 0}, run_case{{"\t"}, "str[0]: \t\n0 ints\n", 0},
        run_case{{"\xc3\xa9"}, "str[0]: \xc3\n0 ints\n", 0},
        run_case{{"99999999999 "},
                 [] {
                     // Eleven nines overflow 32 bits yet are accepted: indexes 0 to 10 trace them,
                     // and 11 is the closing blank.
                     std::string trace;
                     for (int i = 0; i < 11; ++i) {
                         trace += "str[" + std::to_string(i) + "]: 9\n";
                     }
                     return trace + "str[11]:  \n1 ints\n";
                 }(),
                 0},
        run_case{{}, usage(), 255}, run_case{{"1 ", "2 "}, usage(), 255},
        run_case{{"", "", ""}, usage(), 255}));

TEST(vuvezeruz_usage, names_the_program_as_invoked) {
    if (under_valgrind()) {
        GTEST_SKIP() << "valgrind cannot pass a chosen argv[0]";
    }
    run_options options;
    options.argv = std::vector<std::string>{"split-ints"};
    const program_result result = run_program(vuvezeruz(), {}, options);
    EXPECT_EQ(result.out, "Usage: split-ints <string>\n");
    EXPECT_EQ(result.status, 255);
}

TEST(vuvezeruz_usage, survives_an_empty_argument_vector) {
    if (under_valgrind()) {
        GTEST_SKIP() << "valgrind cannot pass a chosen argv[0]";
    }
    if (under_emulator()) {
        GTEST_SKIP() << "the emulator cannot start a program without argv[0]";
    }
    run_options options;
    // An engaged but empty vector leaves out even argv[0]; an unset argv would pass the program's
    // path.
    options.argv = std::vector<std::string>{};
    const program_result result = run_program(vuvezeruz(), {}, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 255);
    // rfind from position 0 matches only at the start, so the name after the prefix is left open.
    EXPECT_EQ(result.out.rfind("Usage: ", 0), 0U) << result.out;
}

TEST(vuvezeruz_usage, survives_an_empty_program_name) {
    if (under_valgrind()) {
        GTEST_SKIP() << "valgrind cannot pass a chosen argv[0]";
    }
    run_options options;
    options.argv = std::vector<std::string>{""};
    const program_result result = run_program(vuvezeruz(), {}, options);
    EXPECT_EQ(result.out, "Usage:  <string>\n");
    EXPECT_EQ(result.status, 255);
}

TEST(vuvezeruz_output, full_disk_is_a_failure) {
    run_options options;
    options.stdout_path = "/dev/full";
    const program_result result = run_program(vuvezeruz(), {"1 "}, options);
    EXPECT_EQ(result.err, "vuvezeruz: write error: No space left on device\n");
    EXPECT_EQ(result.status, 1);
}

TEST(vuvezeruz_output, full_disk_during_a_long_trace_is_a_failure) {
    run_options options;
    options.stdout_path = "/dev/full";
    std::string text;
    // At 10 or more bytes of trace per input byte, this yields over 1,000,000 bytes, far beyond a
    // usual stdio buffer, while the argument stays below Linux's 128 KiB limit for one string.
    while (text.size() < 100000) {
        text += "12 345 ";
    }
    const program_result result = run_program(vuvezeruz(), {text}, options);
    EXPECT_EQ(result.err, "vuvezeruz: write error: No space left on device\n");
    EXPECT_EQ(result.status, 1);
}

TEST(vuvezeruz_output, closed_output_is_a_failure) {
    run_options options;
    options.close_stdout = true;
    const program_result result = run_program(vuvezeruz(), {"1 "}, options);
    EXPECT_EQ(result.err, "vuvezeruz: write error: Bad file descriptor\n");
    EXPECT_EQ(result.status, 1);
}

} // namespace
