// Filtering the vowels out of a file where it lies, a window at a time, with
// the reading, the filtering and the writing back of successive windows going
// on side by side.
#pragma once

#include <cstddef>
#include <sys/types.h>

// The memory filter_in_place works in, and its alignment: the kernel copies
// into and out of memory several times as fast when it starts on a cache
// line, and a page is as cheap and surely enough.
constexpr std::size_t in_place_memory_size = std::size_t{2} << 20;
constexpr std::size_t in_place_memory_alignment = 4096;

enum class in_place_outcome { complete, ended_early, read_failed, write_failed };

struct in_place_result {
    in_place_outcome outcome;
    // The errno of the call that failed.
    int error;
    // How many bytes were kept, and now lie at the start of the file.
    off_t kept;
};

// Writes the bytes of fd's first length bytes that are not vowels back from
// its start, in order, and leaves the file's length as it is. Every write
// lands before the bytes read next, so nothing is overwritten before it has
// been filtered. memory holds in_place_memory_size bytes, aligned to
// in_place_memory_alignment. The threads this starts have the caller's signal
// mask, and have ended when it returns.
in_place_result filter_in_place(int fd, off_t length, char *memory);
