// consonly FILE: copies FILE's whole content to standard output, then rewrites
// FILE in place without its vowels (a e i o u y, in either case).
//
// Nothing is lost when something fails: the file is touched only after its
// whole former content has been written out, and it stays the same file (same
// inode, links, mode and owner) because it is rewritten where it lies.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include "vowel_filter.h"

namespace {

constexpr int failed = 1;

// The kept bytes go back to the file through a buffer small enough to stay in
// the processor's cache.
constexpr std::size_t staging_size = std::size_t{256} << 10;

// One line in perror's form, naming what failed.
int report(const char *what) {
    std::perror(what);
    return failed;
}

// Writes all of bytes to fd: at offset, or at fd's own position when offset
// is negative.
bool write_all(int fd, const char *bytes, std::size_t size, off_t offset = -1) {
    while (size > 0) {
        const ssize_t written =
            offset < 0 ? write(fd, bytes, size) : pwrite(fd, bytes, size, offset);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
        if (offset >= 0) {
            offset += written;
        }
    }
    return true;
}

// Reads bytes [0, size) of fd; a file that ends sooner is an error too.
bool read_all(int fd, char *bytes, std::size_t size) {
    off_t offset = 0;
    while (size > 0) {
        const ssize_t got = pread(fd, bytes, size, offset);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            errno = ENODATA;
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

// The file's first length bytes in memory. Mapping them shares the pages the
// system already caches, instead of filling fresh memory with a copy; a file
// that cannot be mapped is read into the heap.
struct file_content {
    const char *bytes;
    std::size_t length;
    bool mapped;
};

// Null bytes, with errno set and what_failed naming the step, on failure.
file_content load_content(int fd, std::size_t length, const char *&what_failed) {
    void *mapped = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (mapped != MAP_FAILED) {
        return {static_cast<const char *>(mapped), length, true};
    }
    char *copy = static_cast<char *>(std::malloc(length));
    if (copy == nullptr) {
        what_failed = "Error while allocating memory";
        return {nullptr, 0, false};
    }
    if (!read_all(fd, copy, length)) {
        what_failed = "Error while reading file";
        std::free(copy);
        return {nullptr, 0, false};
    }
    return {copy, length, false};
}

void release_content(const file_content &content) {
    if (content.mapped) {
        munmap(const_cast<char *>(content.bytes), content.length);
    } else {
        std::free(const_cast<char *>(content.bytes));
    }
}

// Writes the kept bytes of content[from, length) back from offset from on and
// cuts the file after them. Every write lands at or before the bytes that are
// read next, so nothing is overwritten before it has been filtered.
int rewrite_without_vowels(int fd, const char *content, std::size_t from, std::size_t length) {
    char *staging = static_cast<char *>(std::malloc(staging_size));
    if (staging == nullptr) {
        return report("Error while allocating memory");
    }
    auto kept_end = static_cast<off_t>(from);
    for (std::size_t read_at = from; read_at < length; read_at += staging_size) {
        const std::size_t chunk = std::min(staging_size, length - read_at);
        const std::size_t kept = copy_without_vowels(content + read_at, chunk, staging);
        if (!write_all(fd, staging, kept, kept_end)) {
            std::free(staging);
            return report("Error while writing file");
        }
        kept_end += static_cast<off_t>(kept);
    }
    std::free(staging);
    if (ftruncate(fd, kept_end) != 0) {
        return report("Error while cutting file");
    }
    return 0;
}

// Echoes the content, then rewrites the file from its first vowel on.
int echo_and_rewrite(int fd, const file_content &content) {
    if (!write_all(STDOUT_FILENO, content.bytes, content.length)) {
        return report("Error while writing output");
    }
    // The bytes before the first vowel are already where they belong.
    const std::size_t first_vowel = find_first_vowel(content.bytes, content.length);
    if (first_vowel == content.length) {
        return 0;
    }
    return rewrite_without_vowels(fd, content.bytes, first_vowel, content.length);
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
    const off_t end = lseek(file, 0, SEEK_END);
    if (end < 0) {
        return report("Error while reading file");
    }
    const auto length = static_cast<std::size_t>(end);
    if (length > 0) {
        const char *what_failed = nullptr;
        const file_content content = load_content(file, length, what_failed);
        if (content.bytes == nullptr) {
            return report(what_failed);
        }
        const int status = echo_and_rewrite(file, content);
        release_content(content);
        if (status != 0) {
            return status;
        }
    }
    if (close(file) != 0) {
        return report("Error while closing file");
    }
    return 0;
}
