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

bool is_decimal_digit(unsigned char byte) {
    return byte >= '0' && byte <= '9';
}

// The value is accumulated in unsigned arithmetic, which wraps modulo 2^32 by
// definition; reading it as signed is the two's-complement value.
int32_t as_signed(uint32_t value) {
    return static_cast<int32_t>(value);
}

// One walk of the splitting rules. on_byte sees every examined byte before it is
// classified; on_token sees the value of every token, at the blank that closes
// it. Returns false when the text is rejected.
template <typename OnByte, typename OnToken>
bool walk(const char *text, int32_t length, OnByte on_byte, OnToken on_token) {
    uint32_t value = 0;
    for (int32_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        on_byte(text[i]);
        if (byte == ' ') {
            // Only the last blank of a run closes the token; the value is kept
            // through the run so the token is what came before it.
            if (i + 1 == length || text[i + 1] != ' ') {
                on_token(as_signed(value));
                value = 0;
            }
        } else if (is_decimal_digit(byte)) {
            value = value * 10U + (byte - unsigned{'0'});
        } else if (byte == '-' && as_signed(value) > 0) {
            value = 0U - value;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int32_t int_count_from_str(const char *text) {
    int32_t length = 0;
    if (!text_length(text, length)) {
        return 0;
    }
    trace_output trace;
    trace_begin(trace);
    int32_t count = 0;
    const bool accepted = walk(
        text, length, [&trace](char byte) { trace_byte(trace, byte); },
        [&count](int32_t) { ++count; });
    trace_flush(trace);
    return accepted ? count : 0;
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
    const bool accepted = walk(
        text, length, [](char) {},
        [&](int32_t value) {
            if (stored < count) {
                values[stored++] = value;
            }
        });
    if (!accepted) {
        std::free(values);
        return nullptr;
    }
    return values;
}
