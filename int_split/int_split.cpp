#include "int_split.h"

#include "trace_lines.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Positions and counts are 32-bit signed, so a longer text cannot be walked.
bool text_length(const char *text, int32_t &length) {
    if (text == nullptr) {
        return false;
    }
    const std::size_t bytes = std::strlen(text);
    if (bytes > static_cast<std::size_t>(INT32_MAX)) {
        return false;
    }
    length = static_cast<int32_t>(bytes);
    return true;
}

// The value is accumulated in unsigned arithmetic, which wraps modulo 2^32 by
// definition; reading it as signed is the two's-complement value.
int32_t as_signed(uint32_t value) {
    return static_cast<int32_t>(value);
}

struct walk_result {
    int32_t examined; // bytes looked at, a rejecting one included
    bool accepted;
};

// One walk of the splitting rules over the NUL-terminated text; on_token sees
// the value of every token, at the blank that closes it. The terminating NUL
// ends the walk where any other unexpected byte would reject the text, and it
// is what follows the last blank, so no step compares a position with the end.
template <typename OnToken> walk_result walk(const char *text, OnToken on_token) {
    uint32_t value = 0;
    for (const char *at = text;; ++at) {
        const auto byte = static_cast<unsigned char>(*at);
        const unsigned digit = byte - unsigned{'0'};
        if (digit < 10) {
            value = value * 10U + digit;
        } else if (byte == ' ') {
            // Only the last blank of a run closes the token; the value is kept
            // through the run so the token is what came before it.
            if (at[1] != ' ') {
                on_token(as_signed(value));
                value = 0;
            }
        } else if (byte == '-' && as_signed(value) > 0) {
            value = 0U - value;
        } else {
            const auto examined = static_cast<int32_t>(at - text);
            return byte == '\0' ? walk_result{examined, true} : walk_result{examined + 1, false};
        }
    }
}

} // namespace

extern "C" int32_t int_count_from_str(const char *text) {
    int32_t length = 0;
    if (!text_length(text, length)) {
        return 0;
    }
    // Nothing else is printed between the walk and the trace, so the trace can
    // follow once the walk has found where it stops.
    int32_t count = 0;
    const walk_result result = walk(text, [&count](int32_t) { ++count; });
    trace_examined_bytes(text, result.examined);
    return result.accepted ? count : 0;
}

extern "C" int32_t *int_list_from_str(const char *text) {
    const int32_t count = int_count_from_str(text);
    int32_t length = 0;
    if (!text_length(text, length)) {
        return nullptr;
    }
    // One slot at least, so that a text without tokens still gets a real,
    // non-null array.
    const std::size_t slots = count > 0 ? static_cast<std::size_t>(count) : 1;
    auto *values = static_cast<int32_t *>(std::malloc(slots * sizeof(int32_t)));
    if (values == nullptr) {
        return nullptr;
    }
    int32_t stored = 0;
    const walk_result result = walk(text, [&](int32_t value) {
        if (stored < count) {
            values[stored++] = value;
        }
    });
    if (!result.accepted) {
        std::free(values);
        return nullptr;
    }
    return values;
}
