#include "whole_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace quartet::letters {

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
bool send_whole(int in, off_t from, off_t length, int out, outcome &result) {
    if (!copies_at_once(out)) {
        return false;
    }
    for (off_t sent = 0; sent < length;) {
        off_t offset = from + sent;
        const ssize_t moved = sendfile(out, in, &offset, call_size(length - sent, largest_call));
        if (moved < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Once bytes are out, starting again another way would repeat them.
            if (sent == 0 && (errno == EINVAL || errno == ENOSYS)) {
                return false;
            }
            result = failure_of("writing output");
            return true;
        }
        if (moved == 0) {
            result = {"reading file", file_changed};
            return true;
        }
        sent += moved;
    }
    result = success;
    return true;
}

// fallocate, tried again where a signal interrupts it.
int allocate(int fd, int mode, off_t from, off_t length) {
    int result = 0;
    do {
        result = fallocate(fd, mode, from, length);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Gives the bytes that the kernel copied to [at, at + length) blocks of their
// own where it made them share the blocks they were copied from (xfs):
// writing over a shared block takes a new one, which a full disk may not
// have, and the want of room shows here rather than in the writes back over
// the text. ext4, tmpfs and most others share no blocks and refuse the call;
// so does btrfs, where every write takes a new block anyway. xfs reserves
// room for the whole range first, whether its blocks are shared or not.
outcome unshare_copy(int fd, off_t at, off_t length) {
    if (length == 0 ||
        allocate(fd, FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE, at, length) == 0 ||
        errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) {
        return success;
    }
    return failure_of("writing file");
}

// Calls move(done), one system call that moves the bytes from done on and
// returns its result, until all size bytes are through. A call that moves
// nothing ends it with its reason for that: a read finds the file ended, a
// write finds no room.
template <typename Move>
outcome move_whole(std::size_t size, const char *doing, int nothing_moved, Move move) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t moved = move(done);
        if (moved < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failure_of(doing);
        }
        if (moved == 0) {
            return {doing, nothing_moved};
        }
        done += static_cast<std::size_t>(moved);
    }
    return success;
}

} // namespace

outcome write_output(int fd, const char *bytes, std::size_t size) {
    return move_whole(size, "writing output", ENOSPC,
                      [&](std::size_t done) { return write(fd, bytes + done, size - done); });
}

outcome pwrite_whole(int fd, const char *bytes, std::size_t size, off_t offset) {
    return move_whole(size, "writing file", ENOSPC, [&](std::size_t done) {
        return pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    });
}

outcome append_whole(int fd, const char *bytes, std::size_t size, off_t end, off_t &landed) {
    landed = end;
    for (std::size_t done = 0; done < size;) {
        iovec part{const_cast<char *>(bytes + done), size - done};
        // At the file's own position, which the append leaves at its end.
        const ssize_t written = pwritev2(fd, &part, 1, -1, RWF_APPEND);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && done == 0 &&
            (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)) {
            return pwrite_whole(fd, bytes, size, end);
        }
        if (written <= 0) {
            return written == 0 ? outcome{"writing file", ENOSPC} : failure_of("writing file");
        }
        const off_t after = lseek(fd, 0, SEEK_CUR);
        if (after < 0) {
            return failure_of("writing file");
        }
        // A part that did not land just past the one before: bytes came
        // between them.
        if (done == 0) {
            landed = after - written;
        } else if (after - written != landed + static_cast<off_t>(done)) {
            return {"reading file", file_changed};
        }
        done += static_cast<std::size_t>(written);
    }
    return success;
}

outcome pread_whole(int fd, char *bytes, std::size_t size, off_t offset) {
    return move_whole(size, "reading file", file_changed, [&](std::size_t done) {
        return pread(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    });
}

outcome copy_file_out(int in, off_t from, off_t length, int out, std::span<char> buffer) {
    outcome result = success;
    if (send_whole(in, from, length, out, result)) {
        return result;
    }
    for (off_t at = 0; at < length && !failed(result);) {
        const std::size_t chunk = call_size(length - at, buffer.size());
        result = pread_whole(in, buffer.data(), chunk, from + at);
        if (!failed(result)) {
            result = write_output(out, buffer.data(), chunk);
        }
        at += static_cast<off_t>(chunk);
    }
    return result;
}

namespace {

// copy_within_file, but for what a copy that finds no room leaves behind.
outcome copy_into_place(int fd, off_t from, off_t length, off_t at) {
    off_t copied = 0;
    while (copied < length) {
        off_t in = from + copied;
        off_t out = at + copied;
        const ssize_t moved =
            copy_file_range(fd, &in, fd, &out, call_size(length - copied, largest_call), 0);
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved > 0) {
            copied += moved;
            continue;
        }
        // A file system or kernel that cannot copy within a file: the rest
        // goes through memory.
        if (moved < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS &&
            errno != EOPNOTSUPP) {
            return failure_of("writing file");
        }
        if (moved == 0) {
            return {"reading file", file_changed};
        }
        break;
    }
    const outcome own = unshare_copy(fd, at, copied);
    if (failed(own) || copied == length) {
        return own;
    }
    // From the heap: the stack may be limited to a few KiB (ulimit -s).
    constexpr std::size_t buffer_size = std::size_t{64} << 10;
    char *const buffer = static_cast<char *>(std::malloc(buffer_size));
    if (buffer == nullptr) {
        return {"allocating memory", ENOMEM};
    }
    const outcome rest =
        copy_through(fd, from + copied, length - copied, at + copied, {buffer, buffer_size});
    std::free(buffer);
    return rest;
}

} // namespace

outcome copy_within_file(int fd, off_t from, off_t length, off_t at) {
    const outcome done = copy_into_place(fd, from, length, at);
    // The part copied before the room ran out keeps its blocks, and, on xfs,
    // shares the text's: given back, so that a smaller copy may take them.
    if (for_want_of_room(done)) {
        (void)allocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, length);
    }
    return done;
}

outcome copy_through(int fd, off_t from, off_t length, off_t at, std::span<char> buffer) {
    for (off_t copied = 0; copied < length;) {
        const std::size_t chunk = call_size(length - copied, buffer.size());
        outcome done = pread_whole(fd, buffer.data(), chunk, from + copied);
        if (!failed(done)) {
            done = pwrite_whole(fd, buffer.data(), chunk, at + copied);
        }
        if (failed(done)) {
            return done;
        }
        copied += static_cast<off_t>(chunk);
    }
    return success;
}

outcome flush_bytes(int fd) {
    return fdatasync(fd) == 0 ? success : failure_of("flushing file");
}

outcome flush_file(int fd) {
    return fsync(fd) == 0 ? success : failure_of("flushing file");
}

off_t first_hole(int fd, off_t from, off_t to) {
    if (from >= to) {
        return to;
    }
    const off_t hole = lseek(fd, from, SEEK_HOLE);
    return hole < 0 ? to : std::min(hole, to);
}

outcome check_size_at_least(int fd, off_t least) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return failure_of("checking file");
    }
    return status.st_size < least ? outcome{"reading file", file_changed} : success;
}

} // namespace quartet::letters
