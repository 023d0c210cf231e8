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

} // namespace

bool write_whole(int fd, const char *bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool pwrite_whole(int fd, const char *bytes, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t written = pwrite(fd, bytes, size, offset);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
    return true;
}

read_outcome pread_whole(int fd, char *bytes, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t got = pread(fd, bytes, size, offset);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return read_outcome::failed;
        }
        if (got == 0) {
            return read_outcome::ended_early;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
        offset += got;
    }
    return read_outcome::complete;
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
