#include "int_split.h"

#include "trace_lines.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Positions and counts are 32-bit signed, so a longer text cannot be walked.
bool walkable(const char *text) {
    return text != nullptr && std::strlen(text) <= static_cast<std::size_t>(INT32_MAX);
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

struct scan_result {
    int32_t count;
    bool accepted;
};

// Walks the text once for its count and where it stops, then prints the trace
// of the bytes examined; nothing else is printed between the two. A text that
// cannot be walked is rejected without a trace.
scan_result traced_scan(const char *text) {
    if (!walkable(text)) {
        return {0, false};
    }
    int32_t count = 0;
    const walk_result result = walk(text, [&count](int32_t) { ++count; });
    trace_examined_bytes(text, result.examined);
    return {count, result.accepted};
}

} // namespace

extern "C" int32_t int_count_from_str(const char *text) {
    const scan_result scan = traced_scan(text);
    return scan.accepted ? scan.count : 0;
}

extern "C" int32_t *int_list_from_str(const char *text) {
    const scan_result scan = traced_scan(text);
    if (!scan.accepted) {
        return nullptr;
    }
    // One slot at least, so that a text without tokens still gets a real,
    // non-null array.
    const std::size_t slots = scan.count > 0 ? static_cast<std::size_t>(scan.count) : 1;
    auto *values = static_cast<int32_t *>(std::malloc(slots * sizeof(int32_t)));
    if (values == nullptr) {
        return nullptr;
    }
    // The same walk again, over a text already accepted, finds the same tokens.
    int32_t stored = 0;
    walk(text, [&](int32_t value) {
        if (stored < scan.count) {
            values[stored++] = value;
        }
    });
    return values;
}
