// Filtering the vowels out of a file where it lies, a window at a time, on as
// many threads as the process has processors for, up to a few.
#pragma once

#include <cstddef>
#include <span>
#include <sys/types.h>

#include "journal.h"
#include "outcome.h"
#include "own_file.h"

namespace quartet::letters {

// The memory filter_in_place works in, and its alignment: the kernel copies
// into and out of memory several times as fast when it starts on a cache
// line, and a page is as cheap and surely enough.
constexpr std::size_t in_place_memory_size = std::size_t{2} << 20;
constexpr std::size_t in_place_memory_alignment = 4096;

// The file is read, filtered and written back a window of this size at a
// time, small enough for the ring of windows to stay in the processors'
// cache from a window's read to its write.
constexpr std::size_t in_place_window_size = std::size_t{256} << 10;

// The most threads the rewrite uses: one writer, as the kernel takes the
// file's lock for each write back, so the writes go one at a time anyway,
// and readers that read and filter windows fast enough to keep it going.
constexpr unsigned in_place_most_threads = 4;
// The most it can be asked to use.
constexpr unsigned in_place_thread_limit = 16;

// How the rewrite spreads its work. The memory is a ring of windows of
// window_size bytes. threads - 1 readers each take the next window whose
// place in the ring is free, read it and filter it there; the calling
// thread, the writer, takes the filtered windows in file order, moves the
// record and writes each one's kept bytes back, and hands its place on.
// Rather than wait for a window, the writer reads the next one itself: with
// one thread, each window in turn.
struct in_place_plan {
    unsigned threads;
    std::size_t window_size;
    // Whether a thread that waits for another spins a little first: where
    // each thread has a processor of its own, a short wait ends sooner so
    // than by sleeping, as waking a thread on an idle processor takes about
    // as long as writing a window back.
    bool spin_first = false;
};

// The processors this process may run on, which may be fewer than the
// machine has (taskset, a cpuset); a CPU quota, which limits time rather
// than processors, is not seen.
unsigned processors_of_this_process();

// One thread for each processor this process may run on, up to
// in_place_most_threads; where there are several, they spin first.
in_place_plan plan_for_this_process();

struct in_place_result {
    outcome result;
    // Where the filtered bytes end: the text's kept bytes now lie before it.
    off_t kept;
    // Whether the file was made ready for writes back (prepare_write_back),
    // which comes before the first: false where none went to the file.
    bool wrote;
};

// Writes the bytes of the text's part [j.read, j.length) that are
// not vowels back from j.written on, in order, and leaves the file's
// length as it is, but for what the record's saves add past its end. Every
// write lands where the record lets it (see journal.h), on bytes already read
// or saved, so nothing is overwritten before it has been filtered, and a kill
// or a power cut at any instant leaves a file that a later run finishes; the
// first write is preceded by prepare_write_back. memory holds the ring, with
// windows of at most plan.window_size bytes and at least two of them, and is
// best aligned to in_place_memory_alignment; memory of under 2 bytes is
// refused. As many readers as the ring has places for besides the writer's
// take part, up to plan.threads - 1, and fewer where no more threads can be
// started. The threads this starts have the caller's signal mask, and have
// ended when it returns.
in_place_result filter_in_place(const own_file &file, journal &j, std::span<char> memory,
                                in_place_plan plan);

} // namespace quartet::letters
