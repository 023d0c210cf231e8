#include "trace_lines.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

// The lines of positions 10q to 10q + 9 differ only in the position's last digit
// and in the byte traced. They are built as a block of ten from a template that
// changes between blocks only where the digits of q change; all lines of a run
// of positions with the same number of digits have the same length, known when
// the code is compiled, so each block costs one fixed-size copy and ten stores.

namespace {

constexpr char line_start[] = "str[";
constexpr char after_position[] = "]: ";
constexpr std::size_t start_length = sizeof line_start - 1;
constexpr std::size_t after_length = sizeof after_position - 1;
// Positions stay below 2^31, so they have at most 10 digits.
constexpr std::size_t most_digits = 10;
constexpr std::size_t lines_per_block = 10;

constexpr std::size_t line_length(std::size_t digits) {
    return start_length + digits + after_length + 2; // the byte and the line feed
}

constexpr std::size_t longest_block = lines_per_block * line_length(most_digits);

// Blocks are copied 16 bytes at a time, a fixed number of steps for each line
// length, so a copy may run up to 15 bytes past its block: the template and the
// buffer keep that much spare room.
constexpr std::size_t chunk = 16;

constexpr std::size_t chunks_for(std::size_t size) {
    return (size + chunk - 1) / chunk;
}

struct trace_buffer {
    char bytes[1 << 16];
    std::size_t used = 0;
};

void flush(trace_buffer &out) {
    (void)std::fwrite(out.bytes, 1, out.used, stdout);
    out.used = 0;
}

// Room for size more bytes at the end of the buffer, and spare room after them.
char *reserve(trace_buffer &out, std::size_t size) {
    if (sizeof out.bytes - out.used < size + chunk) {
        flush(out);
    }
    char *room = out.bytes + out.used;
    out.used += size;
    return room;
}

// The positions' digits but the last, as text: the decimal form of the block
// number q, or nothing for the first block.
struct block_number {
    char digits[most_digits];
    std::size_t count = 0;
};

// Adds one to the block number; returns how many of its last digits changed,
// or the new count when it gained a digit (every digit changed).
std::size_t next_block(block_number &number) {
    std::size_t i = number.count;
    while (i > 0 && number.digits[i - 1] == '9') {
        number.digits[--i] = '0';
    }
    if (i > 0) {
        ++number.digits[i - 1];
        return number.count - i + 1;
    }
    std::memmove(number.digits + 1, number.digits, number.count);
    number.digits[0] = '1';
    return ++number.count;
}

// Ten lines of Digits-digit positions, the traced bytes still to be put in.
template <std::size_t Digits> struct block_template {
    static constexpr std::size_t line = line_length(Digits);
    static constexpr std::size_t size = lines_per_block * line;
    char text[chunks_for(size) * chunk];
};

template <std::size_t Digits>
void fill_template(block_template<Digits> &block, const block_number &number) {
    for (std::size_t k = 0; k < lines_per_block; ++k) {
        char *line = block.text + k * block_template<Digits>::line;
        std::memcpy(line, line_start, start_length);
        std::memcpy(line + start_length, number.digits, Digits - 1);
        line[start_length + Digits - 1] = static_cast<char>('0' + k);
        std::memcpy(line + start_length + Digits, after_position, after_length);
        line[block_template<Digits>::line - 1] = '\n';
    }
}

template <std::size_t Digits>
void update_last_digit(block_template<Digits> &block, char digit) {
    constexpr std::size_t line = block_template<Digits>::line;
    constexpr std::size_t last = start_length + Digits - 2;
#pragma GCC unroll 10
    for (std::size_t k = 0; k < lines_per_block; ++k) {
        block.text[k * line + last] = digit;
    }
}

// Nine blocks in ten differ from the one before in the last digit of the
// block number alone: ten stores. A carry rebuilds the whole template.
template <std::size_t Digits>
void update_template(block_template<Digits> &block, const block_number &number,
                     std::size_t changed) {
    if constexpr (Digits > 1) {
        if (changed == 1) {
            update_last_digit(block, number.digits[Digits - 2]);
            return;
        }
    }
    fill_template(block, number);
}

// A fixed number of 16-byte copies, each a pair of vector moves; written out
// rather than as a loop, which the compiler would turn back into a call.
template <std::size_t... Chunk>
void copy_chunks(char *to, const char *from, std::index_sequence<Chunk...> /*chunks*/) {
    (std::memcpy(to + Chunk * chunk, from + Chunk * chunk, chunk), ...);
}

// Traces a whole block of ten lines for the bytes from bytes on.
template <std::size_t Digits>
void put_block(trace_buffer &out, const block_template<Digits> &block, const char *bytes) {
    constexpr std::size_t line = block_template<Digits>::line;
    char *room = reserve(out, block_template<Digits>::size);
    copy_chunks(room, block.text,
                std::make_index_sequence<chunks_for(block_template<Digits>::size)>{});
#pragma GCC unroll 10
    for (std::size_t k = 0; k < lines_per_block; ++k) {
        room[k * line + line - 2] = bytes[k];
    }
}

// Traces the first count lines of a block, count below ten.
template <std::size_t Digits>
void put_part_block(trace_buffer &out, const block_template<Digits> &block, const char *bytes,
                    std::size_t count) {
    constexpr std::size_t line = block_template<Digits>::line;
    char *room = reserve(out, count * line);
    std::memcpy(room, block.text, count * line);
    for (std::size_t k = 0; k < count; ++k) {
        room[k * line + line - 2] = bytes[k];
    }
}

// Traces the positions of Digits digits below end, from position, which starts
// the first block of that many digits; returns the position reached.
template <std::size_t Digits>
std::size_t trace_run(trace_buffer &out, block_number &number, const char *text,
                      std::size_t position, std::size_t end) {
    block_template<Digits> block{};
    fill_template(block, number);
    while (position < end) {
        if (end - position < lines_per_block) {
            put_part_block(out, block, text + position, end - position);
            return end;
        }
        put_block(out, block, text + position);
        position += lines_per_block;
        const std::size_t changed = next_block(number);
        if (number.count == Digits) {
            // The next block's positions have one digit more.
            return position;
        }
        update_template(block, number, changed);
    }
    return position;
}

using run_tracer = std::size_t (*)(trace_buffer &, block_number &, const char *, std::size_t,
                                   std::size_t);

template <std::size_t... Digits>
constexpr auto make_tracers(std::index_sequence<Digits...> /*digit_counts*/) {
    return std::array<run_tracer, sizeof...(Digits)>{&trace_run<Digits + 1>...};
}

} // namespace

void trace_examined_bytes(const char *text, int32_t examined) {
    static constexpr auto tracers = make_tracers(std::make_index_sequence<most_digits>{});
    static_assert(longest_block <= sizeof trace_buffer::bytes);
    trace_buffer out;
    block_number number;
    const auto end = static_cast<std::size_t>(examined);
    std::size_t position = 0;
    while (position < end) {
        // The positions of a block have the block number's digits and one more.
        position = tracers[number.count](out, number, text, position, end);
    }
    flush(out);
}
