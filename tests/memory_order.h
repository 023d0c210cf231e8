// What intbytes prints for a 32-bit value on this machine.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <string>

// The line for a value whose bytes, as signed numbers, are given from the
// least significant up: in that order on a little-endian machine, the other
// way round on a big-endian one.
inline std::string bytes_line(std::array<int, 4> least_significant_first) {
    static_assert(std::endian::native == std::endian::little ||
                  std::endian::native == std::endian::big);
    if constexpr (std::endian::native == std::endian::big) {
        std::reverse(least_significant_first.begin(), least_significant_first.end());
    }
    std::string line;
    for (const int byte : least_significant_first) {
        line += std::to_string(byte) + ' ';
    }
    return line + '\n';
}
