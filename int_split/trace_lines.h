// Byte-exact output of the scanner's trace, one line "str[%d]: %c\n" per examined
// byte, batched through standard output instead of costing a printf a line.
#pragma once

#include <cstddef>

// The start of the current position's line, "str[<position>]: ", kept as text
// and advanced as a decimal string, so each line costs one fixed-size copy.
struct trace_line_prefix {
    char text[32];
    std::size_t length;
};

struct trace_output {
    trace_line_prefix prefix;
    char *next;
    char buffer[1 << 15];
};

// Starts a trace at position 0.
void trace_begin(trace_output &out);
// Hands everything traced so far to standard output.
void trace_flush(trace_output &out);

void trace_carry_position(trace_line_prefix &prefix);

inline void trace_next_position(trace_line_prefix &prefix) {
    char &last_digit = prefix.text[prefix.length - 4]; // just before "]: "
    if (last_digit != '9') {
        ++last_digit;
        return;
    }
    trace_carry_position(prefix);
}

// Traces byte at the current position, then moves to the next position.
inline void trace_byte(trace_output &out, char byte) {
    // The whole prefix array is copied, whatever its length, so room for it and
    // the two bytes after it must remain.
    constexpr std::size_t room_needed = sizeof out.prefix.text + 2;
    if (static_cast<std::size_t>(out.buffer + sizeof out.buffer - out.next) < room_needed) {
        trace_flush(out);
    }
    __builtin_memcpy(out.next, out.prefix.text, sizeof out.prefix.text);
    out.next[out.prefix.length] = byte;
    out.next[out.prefix.length + 1] = '\n';
    out.next += out.prefix.length + 2;
    trace_next_position(out.prefix);
}
