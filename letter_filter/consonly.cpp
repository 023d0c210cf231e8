// consonly FILE: copies FILE's whole content to standard output, then rewrites
// FILE in place without its vowels (a e i o u y, in either case).
//
// Nothing is lost when something fails: the file is touched only after its
// whole former content has been written out, it stays the same file (same
// inode, links, mode and owner) because it is rewritten where it lies, and a
// request to end that comes during the rewrite waits until the file is whole.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "termination_hold.h"
#include "vowel_filter.h"
#include "whole_io.h"

static_assert(sizeof(off_t) == 8, "files past 2 GiB need 64-bit file offsets");

namespace {

constexpr int failed = 1;

// The file passes through memory a window at a time: big enough that the
// system calls cost little beside the copying, small enough for the cache.
constexpr std::size_t window_size = std::size_t{1} << 20;
// The kernel copies into and out of a window several times as fast when it
// starts on a cache line; a page is as cheap and surely enough.
constexpr std::size_t window_alignment = 4096;

// One line in perror's form, naming what failed.
int report(const char *what) {
    std::perror(what);
    return failed;
}

// Another process cut, shrank or grew the file while it was being read.
int report_changed() {
    (void)std::fputs("Error while reading file: File changed during the run\n", stderr);
    return failed;
}

int report_read(read_outcome outcome) {
    return outcome == read_outcome::ended_early ? report_changed()
                                                : report("Error while reading file");
}

// Writes the kept bytes of the file's first length bytes back from its start
// and cuts it after them. Every write lands before the bytes read next, so
// nothing is overwritten before it has been filtered.
int rewrite_without_vowels(int fd, off_t length, char *window) {
    off_t kept_end = 0;
    for (off_t read_at = 0; read_at < length;) {
        const auto chunk = static_cast<std::size_t>(
            std::min(length - read_at, static_cast<off_t>(window_size)));
        const read_outcome outcome = pread_whole(fd, window, chunk, read_at);
        if (outcome != read_outcome::complete) {
            return report_read(outcome);
        }
        const std::size_t kept = copy_without_vowels(window, chunk, window);
        // Up to the first vowel, every byte already lies where it belongs.
        const bool unchanged = kept_end == read_at && kept == chunk;
        if (!unchanged && !pwrite_whole(fd, window, kept, kept_end)) {
            return report("Error while writing file");
        }
        kept_end += static_cast<off_t>(kept);
        read_at += static_cast<off_t>(chunk);
    }
    if (kept_end == length) {
        return 0;
    }
    struct stat now {};
    if (fstat(fd, &now) != 0) {
        return report("Error while reading file");
    }
    if (now.st_size != length) {
        return report_changed();
    }
    if (ftruncate(fd, kept_end) != 0) {
        return report("Error while cutting file");
    }
    return 0;
}

int echo(int fd, off_t length, char *window) {
    switch (copy_file_out(fd, length, STDOUT_FILENO, window, window_size)) {
    case copy_outcome::complete:
        return 0;
    case copy_outcome::source_ended_early:
        return report_changed();
    case copy_outcome::read_failed:
        return report("Error while reading file");
    case copy_outcome::write_failed:
        return report("Error while writing output");
    }
    return failed;
}

// Echoes the file's first length bytes, then rewrites it; the rewrite runs
// to its end whatever termination signal comes meanwhile.
int echo_and_rewrite(int fd, off_t length) {
    char *window = static_cast<char *>(std::aligned_alloc(window_alignment, window_size));
    if (window == nullptr) {
        return report("Error while allocating memory");
    }
    const int echoed = echo(fd, length, window);
    if (echoed != 0) {
        std::free(window);
        return echoed;
    }
    termination_hold hold{};
    hold_termination(hold);
    int status = rewrite_without_vowels(fd, length, window);
    if (close(fd) != 0 && status == 0) {
        status = report("Error while closing file");
    }
    std::free(window);
    release_termination(hold);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::puts("Usage: consonly <file>");
        std::exit(-1);
    }
    // A reader that goes away must be a reported failure, not a silent death.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        return report("Error while ignoring SIGPIPE");
    }
    // With standard output closed, the file would be opened as descriptor 1 and
    // the echo would land in the file itself.
    if (fcntl(STDOUT_FILENO, F_GETFD) < 0) {
        return report("Error while writing output");
    }
    const int file = open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
        return report("Error while opening file");
    }
    const off_t length = lseek(file, 0, SEEK_END);
    if (length < 0) {
        return report("Error while reading file");
    }
    if (length == 0) {
        return close(file) == 0 ? 0 : report("Error while closing file");
    }
    return echo_and_rewrite(file, length);
}
