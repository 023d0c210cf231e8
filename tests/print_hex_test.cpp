// print_hex of one of the views, built from the program's own source with its
// main renamed; PRINT_HEX_CASES names the table of values and lines to check
// and PRINT_HEX_SUITE the test suite.
#include "capture_stdout.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

void print_hex(int32_t value);

namespace {

using cases = std::vector<std::pair<int32_t, std::string>>;

const cases intbytes_cases = {
    {3768, "-72 14 0 0 \n"},      {0, "0 0 0 0 \n"},           {-1, "-1 -1 -1 -1 \n"},
    {INT32_MIN, "0 0 0 -128 \n"}, {0x7f80, "-128 127 0 0 \n"}, {INT32_MAX, "-1 -1 -1 127 \n"},
};

const cases intradix_cases = {
    {3768, "eb8\n"},    {1056, "420\n"},           {0, "0\n"},
    {-1, "ffffffff\n"}, {INT32_MIN, "80000000\n"}, {255, "ff\n"},
};

TEST(PRINT_HEX_SUITE, prints_each_value_as_its_view_shows_it) {
    for (const auto &[value, line] : PRINT_HEX_CASES) {
        EXPECT_EQ(capture_stdout([value = value] { print_hex(value); }), line) << value;
    }
}

} // namespace
