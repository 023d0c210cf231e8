/* Preloaded into a program under test to make one system call fail the way a
 * full disk, a failing device or a shrinking file would. QUARTET_FAULT names it:
 *   file-mmap   mapping a file fails (ENODEV), so the program must read it
 *   short-read  pread finds the end of the file at once
 *   pwrite      pwrite fails (EIO)
 *   ftruncate   ftruncate fails (EIO)
 *   close       closing a descriptor above 2 fails (EIO)
 */
#define _GNU_SOURCE /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): asks      \
                       glibc for RTLD_NEXT */
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

static int armed(const char *fault) {
    const char *chosen = getenv("QUARTET_FAULT");
    const size_t length = strlen(fault);
    while (chosen != NULL && *chosen != '\0') {
        if (strncmp(chosen, fault, length) == 0 &&
            (chosen[length] == ',' || chosen[length] == '\0')) {
            return 1;
        }
        chosen = strchr(chosen, ',');
        chosen = chosen != NULL ? chosen + 1 : NULL;
    }
    return 0;
}

/* These definitions replace libc's, whose parameter names are reserved ones;
 * the check that compares the two names is turned off for them. */
/* NOLINTBEGIN(readability-inconsistent-declaration-parameter-name) */
#define REAL(name) ((__typeof__(&(name)))dlsym(RTLD_NEXT, #name))

/* NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): replaces libc's, whose names
 * are reserved ones */
void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
    if (fd >= 0 && armed("file-mmap")) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    return REAL(mmap)(address, length, protection, flags, fd, offset);
}

/* NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): replaces libc's, whose names
 * are reserved ones */
ssize_t pread(int fd, void *buffer, size_t size, off_t offset) {
    if (armed("short-read")) {
        return 0;
    }
    return REAL(pread)(fd, buffer, size, offset);
}

/* NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): replaces libc's, whose names
 * are reserved ones */
ssize_t pwrite(int fd, const void *buffer, size_t size, off_t offset) {
    if (armed("pwrite")) {
        errno = EIO;
        return -1;
    }
    return REAL(pwrite)(fd, buffer, size, offset);
}

int ftruncate(int fd, off_t length) {
    if (armed("ftruncate")) {
        errno = EIO;
        return -1;
    }
    return REAL(ftruncate)(fd, length);
}

int close(int fd) {
    if (fd > 2 && armed("close")) {
        errno = EIO;
        return -1;
    }
    return REAL(close)(fd);
}
/* NOLINTEND(readability-inconsistent-declaration-parameter-name) */
