#include "trace_lines.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace quartet::split {

// The lines of positions 10q to 10q + 9 differ only in the position's last
// digit and the byte traced, so a line is kept ready for each q and copied
// whole, with one move of 16 or 24 bytes, ten times, with the last digit and
// the byte put in after. What that buys, on the machine of bench/README.md:
// against a line built from its parts, and 32-byte moves, 25 % more speed on
// the longest argument; q's own last digit put into each copy rather than
// into the ready line, which a copy would then wait for, 20 % more.

namespace {

constexpr char line_start[] = "str[";
constexpr std::size_t start_length = sizeof line_start - 1;
// After the last digit: the byte's place is the '?'.
constexpr char line_end[] = "]: ?\n";
constexpr std::size_t end_length = sizeof line_end - 1;
// Positions stay below 2^31: ten digits at most, so a line fits 24 bytes.
constexpr std::size_t longest_line = start_length + 10 + end_length;
constexpr std::size_t copied = 24;
static_assert(longest_line <= copied);

// The line for the positions 10q to 10q + 9, with q's digits (none for q = 0)
// and a place for the last digit and for the byte.
struct ready_line {
    char text[copied];
    char tens[9];
    std::size_t tens_digits = 0;
    std::size_t length = 0;
};

void lay_out(ready_line &line) {
    std::memcpy(line.text, line_start, start_length);
    std::memcpy(line.text + start_length, line.tens, line.tens_digits);
    char *after = line.text + start_length + line.tens_digits + 1;
    std::memcpy(after, line_end, end_length);
    line.length = static_cast<std::size_t>(after + end_length - line.text);
}

// From q to q + 1; a carry, one time in ten, lays the line out again.
void next_tens(ready_line &line) {
    std::size_t i = line.tens_digits;
    if (i > 0 && line.tens[i - 1] != '9') {
        // Left out of the ready line, whose copies would then wait for this
        // store, and put in each line instead.
        ++line.tens[i - 1];
        return;
    }
    while (i > 0 && line.tens[i - 1] == '9') {
        line.tens[--i] = '0';
    }
    if (i > 0) {
        ++line.tens[i - 1];
    } else {
        std::memmove(line.tens + 1, line.tens, line.tens_digits++);
        line.tens[0] = '1';
    }
    lay_out(line);
}

// With glibc, byte output to a stream made wide-oriented writes nothing and
// sets no error. Other C libraries write the bytes.
bool refuses_bytes(FILE *out) {
#if defined(__GLIBC__)
    if (std::fwide(out, 0) > 0) {
        out->_flags |= _IO_ERR_SEEN;
        return true;
    }
#endif
    return false;
}

// Lines go out a buffer at a time: a small one on the stack, enough for a
// short text, or one from the heap, where a long trace goes out in writes 16
// times as large (a write costs as much as its first few KiB of bytes).
constexpr std::size_t small_buffer = 4096;
constexpr std::size_t large_buffer = 65536;
// Room past what a buffer holds for a block of ten lines and its last copy.
constexpr std::size_t spare = 10 * longest_line + copied;

// Puts lines lines of the block that line is ready for at out, copying each
// with one fixed-size move, of 16 bytes while lines are that short.
template <std::size_t Copy, std::size_t Lines>
std::size_t put_block(char *out, const ready_line &line, const char *bytes, std::size_t lines) {
    const std::size_t length = line.length;
    const std::size_t last_digit = start_length + line.tens_digits;
    // The tens digit, or the bracket before the last digit, which stays as it is.
    const char tens = line.tens_digits == 0 ? '[' : line.tens[line.tens_digits - 1];
    for (std::size_t k = 0; k < (Lines > 0 ? Lines : lines); ++k, out += length) {
        std::memcpy(out, line.text, Copy);
        out[last_digit - 1] = tens;
        out[last_digit] = static_cast<char>('0' + k);
        out[length - 2] = bytes[k];
    }
    return (Lines > 0 ? Lines : lines) * length;
}

void write_lines(const char *text, std::size_t examined, char *out, std::size_t flush_at) {
    std::size_t used = 0;
    ready_line line;
    lay_out(line);
    std::size_t position = 0;
    for (; examined - position >= 10; position += 10) {
        used += line.length <= 16 ? put_block<16, 10>(out + used, line, text + position, 10)
                                  : put_block<copied, 10>(out + used, line, text + position, 10);
        if (used >= flush_at) {
            (void)std::fwrite(out, 1, used, stdout);
            used = 0;
        }
        next_tens(line);
    }
    used += put_block<copied, 0>(out + used, line, text + position, examined - position);
    (void)std::fwrite(out, 1, used, stdout);
}

void write_lines(const char *text, std::size_t examined) {
    if (examined * longest_line > small_buffer) {
        if (auto *out = static_cast<char *>(std::malloc(large_buffer + spare))) {
            write_lines(text, examined, out, large_buffer);
            std::free(out);
            return;
        }
    }
    char out[small_buffer + spare];
    write_lines(text, examined, out, small_buffer);
}

} // namespace

void trace_examined_bytes(const char *text, int32_t examined) {
    if (examined <= 0) {
        return;
    }
    flockfile(stdout);
    if (!refuses_bytes(stdout)) {
        write_lines(text, static_cast<std::size_t>(examined));
    }
    funlockfile(stdout);
}

} // namespace quartet::split
