// consonly FILE: copies FILE's whole content to standard output, then rewrites
// FILE in place without its vowels (a e i o u y, in either case).
//
// Nothing is lost when something fails: the file is touched only after its
// whole former content has been written out, it stays the same file (same
// inode, links, mode and owner) because it is rewritten where it lies, and a
// request to end that comes during the rewrite waits until the file is whole.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "in_place_filter.h"
#include "termination_hold.h"
#include "whole_io.h"

static_assert(sizeof(off_t) == 8, "files past 2 GiB need 64-bit file offsets");

namespace {

constexpr int failed = 1;

// One line in perror's form, naming what failed.
int report(const char *what) {
    std::perror(what);
    return failed;
}

int report_error(const char *what, int error) {
    errno = error;
    return report(what);
}

// Another process cut, shrank or grew the file while it was being read.
int report_changed() {
    (void)std::fputs("Error while reading file: File changed during the run\n", stderr);
    return failed;
}

// Rewrites the file's first length bytes without their vowels and cuts it
// after the kept bytes.
int rewrite_without_vowels(int fd, off_t length, char *memory) {
    const in_place_result filtered = filter_in_place(fd, length, memory);
    switch (filtered.outcome) {
    case in_place_outcome::complete:
        break;
    case in_place_outcome::ended_early:
        return report_changed();
    case in_place_outcome::read_failed:
        return report_error("Error while reading file", filtered.error);
    case in_place_outcome::write_failed:
        return report_error("Error while writing file", filtered.error);
    }
    if (filtered.kept == length) {
        return 0;
    }
    struct stat now {};
    if (fstat(fd, &now) != 0) {
        return report("Error while reading file");
    }
    if (now.st_size != length) {
        return report_changed();
    }
    if (ftruncate(fd, filtered.kept) != 0) {
        return report("Error while cutting file");
    }
    return 0;
}

int echo(int fd, off_t length, char *memory) {
    switch (copy_file_out(fd, length, STDOUT_FILENO, memory, in_place_memory_size)) {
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
    char *memory =
        static_cast<char *>(std::aligned_alloc(in_place_memory_alignment, in_place_memory_size));
    if (memory == nullptr) {
        return report("Error while allocating memory");
    }
    const int echoed = echo(fd, length, memory);
    if (echoed != 0) {
        std::free(memory);
        return echoed;
    }
    termination_hold hold{};
    hold_termination(hold);
    int status = rewrite_without_vowels(fd, length, memory);
    if (close(fd) != 0 && status == 0) {
        status = report("Error while closing file");
    }
    std::free(memory);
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
