// intradix's print_hex on values other than the two built in, from the
// program's own source with its main renamed.
#include "capture_stdout.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

void print_hex(int32_t value);

namespace {

TEST(intradix_print_hex, shows_the_32_bit_pattern_in_base_16) {
    const std::vector<std::pair<int32_t, std::string>> cases = {
        {3768, "eb8\n"},    {1056, "420\n"},           {0, "0\n"},
        {-1, "ffffffff\n"}, {INT32_MIN, "80000000\n"}, {255, "ff\n"},
    };
    for (const auto &[value, line] : cases) {
        EXPECT_EQ(capture_stdout([value = value] { print_hex(value); }), line) << value;
    }
}

} // namespace
