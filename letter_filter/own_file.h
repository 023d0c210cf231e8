// The file that a run rewrites, and the checks that keep it the run's own:
// a regular file, not the run's own output, locked against another run, and
// unchanged by anyone else from the echo on; and the room its writes back
// need. What the rewrite writes, and how it ends, is the record's (see
// journal.h).
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

#include "outcome.h"

namespace quartet::letters {

struct own_file {
    int fd = -1;
    // The file as the run found it, once it held the lock.
    struct stat at_start {};
};

inline off_t length_of(const own_file &file) {
    return file.at_start.st_size;
}

// Whether the file's status now differs from before in its size, its
// modification time or its change time, each to the nanosecond.
bool changed_between(const struct stat &before, const struct stat &now);

// Opens path for reading and writing, and refuses what cannot be rewritten in
// place as the run's own: anything but a regular file, a file whose reads go
// past its size (as in /proc), the run's own standard output, a file sealed
// against writes or changes of size (a memfd), a file that another run holds,
// and one longer than the process may write. Where standard error is the file
// itself, it becomes /dev/null, so that no message lands in the file. On
// failure nothing has been written (of a file that reports no size, one byte
// may have been read, to tell), and nothing is left open.
outcome open_own_file(const char *path, own_file &file);

// Closes a file that open_own_file opened; returns result, or the close's
// failure when result is a success, as a write can first fail at the close.
outcome close_own_file(own_file &file, const outcome &result);

// Opens path as the run's own file, runs work(file) on it, and closes it:
// the outcome of the first of the three that failed.
template <typename Work> outcome with_own_file(const char *path, Work work) {
    own_file file;
    const outcome opened = open_own_file(path, file);
    if (failed(opened)) {
        return opened;
    }
    return close_own_file(file, work(file));
}

// Called once, before the first byte goes back into the file from offset
// from on: refuses a file that another process changed since the run began,
// and reserves the blocks that the writes back will fill where the file has
// holes, so that they cannot run out of room halfway. Where the file system
// cannot reserve room (ext3), holes_left tells that the file has holes.
outcome prepare_write_back(const own_file &file, off_t from, bool &holes_left);

} // namespace quartet::letters
