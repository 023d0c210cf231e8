#include "trace_lines.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char line_start[] = "str[";
constexpr char after_position[] = "]: ";
constexpr std::size_t first_digit = sizeof line_start - 1;

} // namespace

void trace_begin(trace_output &out) {
    std::memset(out.prefix.text, 0, sizeof out.prefix.text);
    std::memcpy(out.prefix.text, line_start, first_digit);
    out.prefix.text[first_digit] = '0';
    std::memcpy(out.prefix.text + first_digit + 1, after_position, sizeof after_position - 1);
    out.prefix.length = first_digit + sizeof after_position;
    out.next = out.buffer;
}

void trace_flush(trace_output &out) {
    // A failed write leaves the stream's error indicator set, which is how the
    // caller of the scanner learns of it: the scanner's results have no room.
    (void)std::fwrite(out.buffer, 1, static_cast<std::size_t>(out.next - out.buffer), stdout);
    out.next = out.buffer;
}

void trace_carry_position(trace_line_prefix &prefix) {
    std::size_t digit_end = prefix.length - (sizeof after_position - 1);
    std::size_t i = digit_end;
    while (i > first_digit && prefix.text[i - 1] == '9') {
        prefix.text[--i] = '0';
    }
    if (i > first_digit) {
        ++prefix.text[i - 1];
        return;
    }
    // Every digit was a nine: the position gains a digit, a leading one.
    prefix.text[first_digit] = '1';
    std::memcpy(prefix.text + digit_end, "0]: ", 4);
    ++prefix.length;
}
