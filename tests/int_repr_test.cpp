/*
 * Runs two small programs and compares their output, error text and exit status with fixed
 * expectations. Each program in the list at the end goes through both tests, once with working
 * output and once with output that can't be written.
 */
#include "memory_order.h"
#include "run_program.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct view_case {
    std::string program;
    std::string out;
};

void PrintTo(const view_case &c, std::ostream *out) {
    *out << c.program;
}

class int_view : public testing::TestWithParam<view_case> {};

TEST_P(int_view, prints_its_two_lines_whatever_the_arguments) {
    const auto &c = GetParam();
    for (const auto &args : {std::vector<std::string>{}, std::vector<std::string>{"x"},
                             std::vector<std::string>{"1", "2", "3"}}) {
        const program_result result = run_program(program_path(c.program), args);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
}

TEST_P(int_view, unwritable_output_is_a_failure) {
    const auto &c = GetParam();
    run_options options;
    // Opening /dev/full succeeds but writes to it fail with ENOSPC, so the program passes only if
    // it notices the failed write and exits with 1.
    options.stdout_path = "/dev/full";
    const program_result result = run_program(program_path(c.program), {}, options);
    EXPECT_EQ(result.err, c.program + ": write error: No space left on device\n");
    EXPECT_EQ(result.status, 1);
}

// Both rows describe the same two numbers: -72 is the byte 0xb8, so -72, 14, 0, 0 with the low
// byte first is 0xeb8, and 32, 4, 0, 0 is 0x420. The program's name also becomes the test's name,
// so it must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    programs, int_view,
    testing::Values(view_case{"intbytes", bytes_line({-72, 14, 0, 0}) + bytes_line({32, 4, 0, 0})},
                    view_case{"intradix", "eb8\n420\n"}),
    [](const testing::TestParamInfo<view_case> &param_info) { return param_info.param.program; });

} // namespace
