/* Preloaded into a program under test to make its system calls behave the way
 * a slow device, a signal, a full disk or another process would. QUARTET_FAULT
 * names one or more of these, separated by commas:
 *   trickle             write, pwrite, pread and sendfile move one byte a call
 *   eintr               the first call of each of those fails with EINTR
 *   no-sendfile         sendfile fails with EINVAL, as for an appending output
 *   pwrite              pwrite fails (EIO)
 *   pwrite-nothing      pwrite returns 0, having written nothing
 *   ftruncate           ftruncate fails (EIO)
 *   close               closing a descriptor above 2 fails (EIO)
 *   shrink-at-sendfile  the first sendfile, pread or pwrite first cuts
 *   shrink-at-pread     the file it reads or writes to half its size, as
 *   shrink-at-pwrite    another process might
 *   signal-at-sendfile  the first sendfile, write or pwrite first sends the
 *   signal-at-write     process the signal numbered QUARTET_FAULT_SIGNAL
 *   signal-at-pwrite
 *   no-thread           pthread_create fails (EAGAIN), as at a limit of
 *   one-thread          processes; or does so after its first call
 * Both the plain and the 64-bit-offset names of each call are replaced, so the
 * shim serves programs built with either.
 */
#define _GNU_SOURCE /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): asks      \
                       glibc for RTLD_NEXT and the 64-bit-offset calls */
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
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

enum call { call_write, call_pwrite, call_pread, call_sendfile, call_count };

static const char *const shrink_faults[call_count] = {NULL, "shrink-at-pwrite", "shrink-at-pread",
                                                      "shrink-at-sendfile"};
static const char *const signal_faults[call_count] = {"signal-at-write", "signal-at-pwrite", NULL,
                                                      "signal-at-sendfile"};
/* Each call that moves nothing, as if it had no room, every time it is made. */
static const char *const nothing_faults[call_count] = {NULL, "pwrite-nothing", NULL, NULL};
/* Each call that fails every time it is made, with that error. */
static const struct {
    const char *fault;
    int error;
} failures[call_count] = {{NULL, 0}, {"pwrite", EIO}, {NULL, 0}, {"no-sendfile", EINVAL}};

/* Fails the call with EIO when fault is armed: returns 1 when it did. */
static int fail_if(const char *fault) {
    if (!armed(fault)) {
        return 0;
    }
    errno = EIO;
    return 1;
}

/* What happens before one call that moves bytes of fd: returns 0 when the call
 * must fail with errno set, else 1 with *size possibly cut down. */
static int interfere(enum call call, int fd, size_t *size) {
    if (failures[call].fault != NULL && armed(failures[call].fault)) {
        errno = failures[call].error;
        return 0;
    }
    static int called[call_count];
    const int first = !called[call];
    called[call] = 1;
    if (first && shrink_faults[call] != NULL && armed(shrink_faults[call])) {
        struct stat status;
        if (fstat(fd, &status) == 0) {
            int (*const real_ftruncate64)(int, off64_t) = dlsym(RTLD_NEXT, "ftruncate64");
            (void)real_ftruncate64(fd, status.st_size / 2);
        }
    }
    if (first && signal_faults[call] != NULL && armed(signal_faults[call])) {
        const char *number = getenv("QUARTET_FAULT_SIGNAL");
        (void)raise(number != NULL ? (int)strtol(number, NULL, 10) : SIGTERM);
    }
    if (first && armed("eintr")) {
        errno = EINTR;
        return 0;
    }
    if (*size > 1 && armed("trickle")) {
        *size = 1;
    }
    if (nothing_faults[call] != NULL && armed(nothing_faults[call])) {
        *size = 0;
    }
    return 1;
}

/* These definitions replace libc's, whose parameter names are reserved ones;
 * the check that compares the two names is turned off for them. */
/* NOLINTBEGIN(readability-inconsistent-declaration-parameter-name) */
#define REAL(name) ((__typeof__(&(name)))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void *buffer, size_t size) {
    if (!interfere(call_write, fd, &size)) {
        return -1;
    }
    return REAL(write)(fd, buffer, size);
}

ssize_t pwrite(int fd, const void *buffer, size_t size, off_t offset) {
    if (!interfere(call_pwrite, fd, &size)) {
        return -1;
    }
    return REAL(pwrite)(fd, buffer, size, offset);
}

ssize_t pwrite64(int fd, const void *buffer, size_t size, off64_t offset) {
    if (!interfere(call_pwrite, fd, &size)) {
        return -1;
    }
    return REAL(pwrite64)(fd, buffer, size, offset);
}

ssize_t pread(int fd, void *buffer, size_t size, off_t offset) {
    if (!interfere(call_pread, fd, &size)) {
        return -1;
    }
    return REAL(pread)(fd, buffer, size, offset);
}

ssize_t pread64(int fd, void *buffer, size_t size, off64_t offset) {
    if (!interfere(call_pread, fd, &size)) {
        return -1;
    }
    return REAL(pread64)(fd, buffer, size, offset);
}

ssize_t sendfile(int out, int in, off_t *offset, size_t size) {
    if (!interfere(call_sendfile, in, &size)) {
        return -1;
    }
    return REAL(sendfile)(out, in, offset, size);
}

ssize_t sendfile64(int out, int in, off64_t *offset, size_t size) {
    if (!interfere(call_sendfile, in, &size)) {
        return -1;
    }
    return REAL(sendfile64)(out, in, offset, size);
}

int ftruncate(int fd, off_t length) {
    return fail_if("ftruncate") ? -1 : REAL(ftruncate)(fd, length);
}

int ftruncate64(int fd, off64_t length) {
    return fail_if("ftruncate") ? -1 : REAL(ftruncate64)(fd, length);
}

int close(int fd) {
    return fd > 2 && fail_if("close") ? -1 : REAL(close)(fd);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *),
                   void *argument) {
    static int started;
    if (armed("no-thread") || (armed("one-thread") && started > 0)) {
        return EAGAIN;
    }
    ++started;
    return REAL(pthread_create)(thread, attributes, start, argument);
}
/* NOLINTEND(readability-inconsistent-declaration-parameter-name) */
