// Filtering the vowels out of a file where it lies, a window at a time, with
// the reading, the filtering and the writing back of successive windows going
// on side by side.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "outcome.h"
#include "own_file.h"

// The memory filter_in_place works in, and its alignment: the kernel copies
// into and out of memory several times as fast when it starts on a cache
// line, and a page is as cheap and surely enough.
constexpr std::size_t in_place_memory_size = std::size_t{2} << 20;
constexpr std::size_t in_place_memory_alignment = 4096;

// The file is read, filtered and written back a window of this size at a time.
constexpr std::size_t in_place_window_size = std::size_t{256} << 10;

struct in_place_result {
    outcome result;
    // How many bytes were kept, and now lie at the start of the file.
    off_t kept;
    // Whether any byte went back into the file.
    bool wrote;
};

// Writes the bytes of the file's first length_of(file) bytes that are not
// vowels back from its start, in order, and leaves the file's length as it
// is. Every write lands before the bytes read next, so nothing is overwritten
// before it has been filtered, and the first is preceded by
// prepare_write_back. memory holds in_place_memory_size bytes, aligned to
// in_place_memory_alignment. The threads this starts have the caller's signal
// mask, and have ended when it returns.
in_place_result filter_in_place(const own_file &file, char *memory);
