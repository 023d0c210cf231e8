#include "own_file.h"

#include "whole_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

namespace quartet::letters {

namespace {

bool same_time(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Never waits for the lock: a run that waited for another could wait for
// ever, as in consonly f | consonly f, where the first waits for its reader.
outcome lock(int fd) {
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno == EWOULDBLOCK) {
            return {"locking file", in_use};
        }
        // A file system without such locks leaves the run unguarded, not stopped.
        if (errno == ENOLCK || errno == EOPNOTSUPP) {
            return success;
        }
        return failure_of("locking file");
    }
    return success;
}

// A file of /proc or /sys reports no size and still reads bytes: what it
// holds is made as it is read, and cannot be written back in place.
outcome refuse_content_past_size(int fd) {
    char byte = 0;
    ssize_t got = 0;
    do {
        got = pread(fd, &byte, 1, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return failure_of("reading file");
    }
    return got > 0 ? outcome{"reading file", content_past_size} : success;
}

// With a limit on the size of files it writes, the process could not write
// the file's bytes back to their end.
outcome refuse_past_size_limit(off_t length) {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(length) > limit.rlim_cur) {
        return {"checking file", EFBIG};
    }
    return success;
}

outcome check_own(int fd, own_file &file) {
    struct stat found {};
    if (fstat(fd, &found) != 0) {
        return failure_of("checking file");
    }
    if (!S_ISREG(found.st_mode)) {
        return {"opening file", not_regular};
    }
    // Opened without waiting only so that a FIFO could not hold the open.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return failure_of("opening file");
    }
    // A message must never land in the file: with standard error the file
    // itself, messages go nowhere.
    struct stat error_output {};
    if (fstat(STDERR_FILENO, &error_output) == 0 && same_file(error_output, found)) {
        const int null = open("/dev/null", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (null < 0) {
            return failure_of("opening file");
        }
        const bool moved = dup2(null, STDERR_FILENO) >= 0;
        const outcome result = moved ? success : failure_of("opening file");
        (void)close(null);
        if (!moved) {
            return result;
        }
    }
    struct stat output {};
    if (fstat(STDOUT_FILENO, &output) == 0 && same_file(output, found)) {
        return {"writing output", output_is_input};
    }
    // A file sealed against shrinking, growing or writing (a memfd) would
    // take the writes back and refuse the cut, or refuse them halfway.
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals > 0 &&
        (seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0) {
        return {"checking file", sealed};
    }
    const outcome locked = lock(fd);
    if (failed(locked)) {
        return locked;
    }
    // Taken again with the lock held: a run that held it until just now may
    // have changed the file since.
    if (fstat(fd, &file.at_start) != 0) {
        return failure_of("checking file");
    }
    const off_t length = length_of(file);
    return length == 0 ? refuse_content_past_size(fd) : refuse_past_size_limit(length);
}

// Parts of the file are holes, which take room of their own once written.
// Asked of the file system itself: a count of blocks misses holes that an
// attribute's block or a preallocation past the end makes up for. Where it
// cannot tell, the room is reserved all the same.
bool has_holes(int fd, off_t length) {
    const off_t hole = lseek(fd, 0, SEEK_HOLE);
    return hole < 0 || hole < length;
}

outcome reserve(int fd, off_t from, off_t length, bool &holes_left) {
    while (fallocate(fd, FALLOC_FL_KEEP_SIZE, from, length - from) != 0) {
        if (errno == EINTR) {
            continue;
        }
        // A file system that cannot reserve room leaves the risk, not the run.
        if (errno == EOPNOTSUPP || errno == ENOSYS) {
            holes_left = true;
            return success;
        }
        return failure_of("reserving file space");
    }
    return success;
}

} // namespace

// Any write, cut or change of its own by another process moves the file's
// change time, and nearly any its size or modification time.
bool changed_between(const struct stat &before, const struct stat &now) {
    return now.st_size != before.st_size || !same_time(now.st_mtim, before.st_mtim) ||
           !same_time(now.st_ctim, before.st_ctim);
}

outcome open_own_file(const char *path, own_file &file) {
    const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return failure_of("opening file");
    }
    const outcome checked = check_own(fd, file);
    if (failed(checked)) {
        // A file refused was not written: its close has nothing to tell.
        (void)close(fd);
        return checked;
    }
    file.fd = fd;
    return success;
}

outcome close_own_file(own_file &file, const outcome &result) {
    const int closed = close(file.fd);
    file.fd = -1;
    if (closed != 0 && !failed(result)) {
        return failure_of("closing file");
    }
    return result;
}

outcome prepare_write_back(const own_file &file, off_t from, bool &holes_left) {
    struct stat now {};
    if (fstat(file.fd, &now) != 0) {
        return failure_of("checking file");
    }
    if (changed_between(file.at_start, now)) {
        return {"reading file", file_changed};
    }
    holes_left = false;
    return has_holes(file.fd, now.st_size) ? reserve(file.fd, from, length_of(file), holes_left)
                                           : success;
}

} // namespace quartet::letters
