/* The system calls consonly makes on a file, with no filter: the echo by
 * sendfile, the file read in 1 MiB windows, the same share of each window
 * written back behind the read position, and the cut to the kept length. Timed
 * beside consonly, it shows how much of consonly's time is the kernel's.
 * Usage: consonly_kernel_share <file> <kept length>; the echo goes to standard
 * output. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

enum { window_size = 1 << 20 };

static int fail(const char *what) {
    (void)fprintf(stderr, "consonly_kernel_share: %s: %s\n", what, strerror(errno));
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        (void)fprintf(stderr, "Usage: %s <file> <kept length>\n", argv[0]);
        return 2;
    }
    const int fd = open(argv[1], O_RDWR);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
        return fail(argv[1]);
    }
    const off_t length = status.st_size;
    const off_t kept_length = strtoll(argv[2], NULL, 10);
    for (off_t sent = 0; sent < length;) {
        if (sendfile(STDOUT_FILENO, fd, &sent, (size_t)(length - sent)) <= 0) {
            return fail("sendfile");
        }
    }
    static _Alignas(4096) char window[window_size];
    off_t read_at = 0;
    off_t written = 0;
    while (read_at < length) {
        const ssize_t got = pread(fd, window, window_size, read_at);
        if (got <= 0) {
            return fail("pread");
        }
        read_at += got;
        /* The kept bytes up to here, in proportion. */
        const off_t kept_end = (off_t)((double)kept_length * (double)read_at / (double)length);
        const size_t keep = (size_t)(kept_end - written);
        if (pwrite(fd, window, keep, written) != (ssize_t)keep) {
            return fail("pwrite");
        }
        written = kept_end;
    }
    if (ftruncate(fd, written) != 0 || close(fd) != 0) {
        return fail("ftruncate");
    }
    return 0;
}
