// intbytes's print_hex on values other than the two built in, from the
// program's own source with its main renamed.
#include "capture_stdout.h"
#include "memory_order.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

void print_hex(int32_t value);

namespace {

TEST(intbytes_print_hex, shows_each_byte_in_memory_order_with_its_sign) {
    const std::vector<std::pair<int32_t, std::string>> cases = {
        {3768, bytes_line({-72, 14, 0, 0})},
        {1056, bytes_line({32, 4, 0, 0})},
        {0, bytes_line({0, 0, 0, 0})},
        {-1, bytes_line({-1, -1, -1, -1})},
        {INT32_MIN, bytes_line({0, 0, 0, -128})},
        {0x7f80, bytes_line({-128, 127, 0, 0})},
        {INT32_MAX, bytes_line({-1, -1, -1, 127})},
    };
    for (const auto &[value, line] : cases) {
        EXPECT_EQ(capture_stdout([value = value] { print_hex(value); }), line) << value;
    }
}

} // namespace
