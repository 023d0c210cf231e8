#include "whole_io.h"

#include <algorithm>
#include <cerrno>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The largest count handed to one call, so that it fits a 32-bit size_t.
constexpr std::size_t largest_call = std::size_t{1} << 30;

std::size_t call_size(off_t remaining, std::size_t limit) {
    return static_cast<std::size_t>(std::min(remaining, static_cast<off_t>(limit)));
}

// Whether the kernel's copy to out is a copy indeed, made by the time the call
// returns. To a pipe or a socket it may pass references to the file's pages,
// which would show bytes changed after the call to whoever reads them later.
bool copies_at_once(int out) {
    struct stat status {};
    return fstat(out, &status) == 0 &&
           (S_ISREG(status.st_mode) || S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode));
}

// The kernel's copy; false, before anything was sent, when out cannot take it
// (an output opened for appending, say).
bool send_whole(int in, off_t length, int out, copy_outcome &outcome) {
    if (!copies_at_once(out)) {
        return false;
    }
    for (off_t sent = 0; sent < length;) {
        off_t offset = sent;
        const ssize_t moved = sendfile(out, in, &offset, call_size(length - sent, largest_call));
        if (moved < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (sent == 0 && (errno == EINVAL || errno == ENOSYS)) {
                return false;
            }
            outcome = copy_outcome::write_failed;
            return true;
        }
        if (moved == 0) {
            outcome = copy_outcome::source_ended_early;
            return true;
        }
        sent += moved;
    }
    outcome = copy_outcome::complete;
    return true;
}

// Calls move(done), one system call that moves the bytes from done on and
// returns its result, until all size bytes are through; ended_early when a call
// moves nothing, as a read does at the end of the file.
template <typename Move> read_outcome move_whole(std::size_t size, Move move) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t moved = move(done);
        if (moved < 0) {
            if (errno == EINTR) {
                continue;
            }
            return read_outcome::failed;
        }
        if (moved == 0) {
            return read_outcome::ended_early;
        }
        done += static_cast<std::size_t>(moved);
    }
    return read_outcome::complete;
}

// A write that moves nothing while bytes remain has no room for them.
bool written_whole(read_outcome outcome) {
    if (outcome == read_outcome::ended_early) {
        errno = ENOSPC;
    }
    return outcome == read_outcome::complete;
}

} // namespace

bool write_whole(int fd, const char *bytes, std::size_t size) {
    return written_whole(
        move_whole(size, [&](std::size_t done) { return write(fd, bytes + done, size - done); }));
}

bool pwrite_whole(int fd, const char *bytes, std::size_t size, off_t offset) {
    return written_whole(move_whole(size, [&](std::size_t done) {
        return pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    }));
}

read_outcome pread_whole(int fd, char *bytes, std::size_t size, off_t offset) {
    return move_whole(size, [&](std::size_t done) {
        return pread(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    });
}

copy_outcome copy_file_out(int in, off_t length, int out, char *buffer, std::size_t buffer_size) {
    copy_outcome outcome = copy_outcome::complete;
    if (send_whole(in, length, out, outcome)) {
        return outcome;
    }
    for (off_t at = 0; at < length;) {
        const std::size_t chunk = call_size(length - at, buffer_size);
        switch (pread_whole(in, buffer, chunk, at)) {
        case read_outcome::complete:
            break;
        case read_outcome::ended_early:
            return copy_outcome::source_ended_early;
        case read_outcome::failed:
            return copy_outcome::read_failed;
        }
        if (!write_whole(out, buffer, chunk)) {
            return copy_outcome::write_failed;
        }
        at += static_cast<off_t>(chunk);
    }
    return copy_outcome::complete;
}
