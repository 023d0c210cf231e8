// Each view's print_hex on values other than the two built in, from the
// program's own source with its main renamed. The two views define the same
// name, so this runs as one test program for each, VIEW naming which.
#include "capture_stdout.h"
#include "memory_order.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

void print_hex(int32_t value);

namespace {

struct shown {
    std::string_view view;
    int32_t value;
    std::string line;
};

// intbytes: each byte in memory order, as a signed number; intradix: the
// 32-bit pattern in base 16.
std::vector<shown> cases() {
    return {
        {"intbytes", 3768, bytes_line({-72, 14, 0, 0})},
        {"intbytes", 1056, bytes_line({32, 4, 0, 0})},
        {"intbytes", 0, bytes_line({0, 0, 0, 0})},
        {"intbytes", -1, bytes_line({-1, -1, -1, -1})},
        {"intbytes", INT32_MIN, bytes_line({0, 0, 0, -128})},
        {"intbytes", 0x7f80, bytes_line({-128, 127, 0, 0})},
        {"intbytes", INT32_MAX, bytes_line({-1, -1, -1, 127})},
        {"intradix", 3768, "eb8\n"},
        {"intradix", 1056, "420\n"},
        {"intradix", 0, "0\n"},
        {"intradix", -1, "ffffffff\n"},
        {"intradix", INT32_MIN, "80000000\n"},
        {"intradix", 255, "ff\n"},
    };
}

// SUITE names the view's own suite: intbytes_print_hex or intradix_print_hex.
TEST(SUITE, shows_each_value_as_its_view_does) {
    int checked = 0;
    for (const shown &c : cases()) {
        if (c.view == VIEW) {
            EXPECT_EQ(capture_stdout([&c] { print_hex(c.value); }), c.line) << c.value;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0) << "no cases for " << VIEW;
}

} // namespace
