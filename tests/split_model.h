// The splitting rules, spelled out plainly and apart from the scanner, for
// checking it: a token is closed by the last blank of a run and holds what was
// built before the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct model_result {
    bool accepted;
    std::size_t examined;
    std::vector<int32_t> tokens;
};

inline model_result model(const std::string &text) {
    model_result result{true, 0, {}};
    uint32_t value = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        result.examined = i + 1;
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == ' ') {
            const bool last_of_run = i + 1 == text.size() || text[i + 1] != ' ';
            if (last_of_run) {
                result.tokens.push_back(static_cast<int32_t>(value));
                value = 0;
            }
        } else if (byte >= '0' && byte <= '9') {
            value = value * 10 + (byte - '0');
        } else if (byte == '-' && static_cast<int32_t>(value) > 0) {
            value = ~value + 1;
        } else {
            result.accepted = false;
            result.tokens.clear();
            return result;
        }
    }
    return result;
}
