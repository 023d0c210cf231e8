// The scanner's trace for the first `examined` bytes of text, spelled out with
// snprintf, one line per byte, as the scanner must print it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

inline std::string expected_trace(const std::string &text, std::size_t examined) {
    std::string trace;
    char line[64];
    for (std::size_t i = 0; i < examined; ++i) {
        const int n = std::snprintf(line, sizeof line, "str[%zu]: %c\n", i, text[i]);
        trace.append(line, static_cast<std::size_t>(n));
    }
    return trace;
}
