/* Preloaded into a program under test to make its system calls behave the way
 * a slow device, a signal, a full disk or another process would. QUARTET_FAULT
 * names one or more of these, separated by commas:
 *   trickle             write, pwrite, pread and sendfile move one byte a call
 *   eintr               the first call of each of those fails with EINTR
 *   no-sendfile         sendfile fails with EINVAL, as for an appending output
 *   pwrite              pwrite fails (EIO)
 *   pwrite-nothing      pwrite returns 0, having written nothing
 *   pread-after-pwrite  pread fails (EIO) once a pwrite was made
 *   sendfile-eio-later  the first sendfile moves at most 4096 bytes, and
 *   sendfile-enospc-later  those after it fail with EIO, ENOSPC or EINVAL
 *   sendfile-einval-later
 *   fallocate-nospace   fallocate fails with ENOSPC, or EOPNOTSUPP
 *   fallocate-unsupported
 *   ftruncate           ftruncate fails (EIO)
 *   close               closing a descriptor above 2 fails (EIO)
 *   shrink-at-sendfile  the first sendfile, pread or pwrite first cuts
 *   shrink-at-pread     the file it reads or writes to half its size, as
 *   shrink-at-pwrite    another process might
 *   grow-at-pwrite      the first pwrite first appends appended_line to the
 *                       file, as another process might
 *   signal-at-sendfile  the first sendfile, write or pwrite first sends the
 *   signal-at-write     process the signal numbered QUARTET_FAULT_SIGNAL
 *   signal-at-pwrite
 *   message-at-ftruncate  ftruncate first writes a line to descriptor 2, as a
 *                       library's warning might
 *   no-thread           pthread_create fails (EAGAIN), as at a limit of
 *   one-thread          processes; or does so after its first call
 *   unjoined-threads    closing a descriptor above 2 writes a line to
 *                       standard error when a thread started is not joined
 * Both the plain and the 64-bit-offset names of each call are replaced, so the
 * shim serves programs built with either.
 */
#define _GNU_SOURCE /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): asks      \
                       glibc for RTLD_NEXT and the 64-bit-offset calls */
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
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
static const char *const grow_faults[call_count] = {NULL, "grow-at-pwrite", NULL, NULL};
/* Each call that moves nothing, as if it had no room, every time it is made. */
static const char *const nothing_faults[call_count] = {NULL, "pwrite-nothing", NULL, NULL};
/* Each call that fails every time it is made, with that error. */
static const struct {
    const char *fault;
    int error;
} failures[call_count] = {{NULL, 0}, {"pwrite", EIO}, {NULL, 0}, {"no-sendfile", EINVAL}};
/* sendfile failing once it has begun: the first call moves a little, and the
 * later ones fail with the error. */
static const struct {
    const char *fault;
    int error;
} later_sendfile_failures[] = {{"sendfile-eio-later", EIO},
                               {"sendfile-enospc-later", ENOSPC},
                               {"sendfile-einval-later", EINVAL}};
static const size_t first_sendfile_size = 4096;

/* What another process appends, in grow-at-pwrite. */
static const char appended_line[] = "appended meanwhile\n";

/* Whether a pwrite was made, for pread-after-pwrite. */
static int pwrite_made;

/* The call that these definitions replace. */
#define REAL(name) ((__typeof__(&(name)))dlsym(RTLD_NEXT, #name))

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
    /* The calls may come from several threads at once. */
    const int first = !__atomic_exchange_n(&called[call], 1, __ATOMIC_SEQ_CST);
    if (call == call_sendfile) {
        for (size_t i = 0; i < sizeof later_sendfile_failures / sizeof *later_sendfile_failures;
             ++i) {
            if (!armed(later_sendfile_failures[i].fault)) {
                continue;
            }
            if (!first) {
                errno = later_sendfile_failures[i].error;
                return 0;
            }
            if (*size > first_sendfile_size) {
                *size = first_sendfile_size;
            }
        }
    }
    if (call == call_pwrite) {
        __atomic_store_n(&pwrite_made, 1, __ATOMIC_SEQ_CST);
    }
    if (call == call_pread && armed("pread-after-pwrite") &&
        __atomic_load_n(&pwrite_made, __ATOMIC_SEQ_CST)) {
        errno = EIO;
        return 0;
    }
    if (first && shrink_faults[call] != NULL && armed(shrink_faults[call])) {
        struct stat status;
        if (fstat(fd, &status) == 0) {
            int (*const real_ftruncate64)(int, off64_t) = dlsym(RTLD_NEXT, "ftruncate64");
            (void)real_ftruncate64(fd, status.st_size / 2);
        }
    }
    if (first && grow_faults[call] != NULL && armed(grow_faults[call])) {
        struct stat status;
        if (fstat(fd, &status) == 0) {
            ssize_t (*const real_pwrite64)(int, const void *, size_t, off64_t) =
                dlsym(RTLD_NEXT, "pwrite64");
            (void)real_pwrite64(fd, appended_line, sizeof appended_line - 1, status.st_size);
        }
    }
    if (first && signal_faults[call] != NULL && armed(signal_faults[call])) {
        const char *number = getenv("QUARTET_FAULT_SIGNAL");
        /* To the process, as another process sends it, not to this thread. */
        (void)kill(getpid(), number != NULL ? (int)strtol(number, NULL, 10) : SIGTERM);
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

static void message_if_armed(void) {
    if (armed("message-at-ftruncate")) {
        static const char message[] = "fault library: a message\n";
        /* A message that cannot be written is no message: nothing to do. */
        const ssize_t written = REAL(write)(2, message, sizeof message - 1);
        (void)written;
    }
}

int ftruncate(int fd, off_t length) {
    message_if_armed();
    return fail_if("ftruncate") ? -1 : REAL(ftruncate)(fd, length);
}

int ftruncate64(int fd, off64_t length) {
    message_if_armed();
    return fail_if("ftruncate") ? -1 : REAL(ftruncate64)(fd, length);
}

static int threads_started;
static int threads_joined;

int close(int fd) {
    if (fd > 2 && armed("unjoined-threads") &&
        __atomic_load_n(&threads_started, __ATOMIC_SEQ_CST) !=
            __atomic_load_n(&threads_joined, __ATOMIC_SEQ_CST)) {
        static const char unjoined[] = "fault library: a thread runs on\n";
        const ssize_t written = REAL(write)(2, unjoined, sizeof unjoined - 1);
        (void)written;
    }
    return fd > 2 && fail_if("close") ? -1 : REAL(close)(fd);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    if (armed("fallocate-nospace") || armed("fallocate-unsupported")) {
        errno = armed("fallocate-nospace") ? ENOSPC : EOPNOTSUPP;
        return -1;
    }
    return REAL(fallocate)(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
    if (armed("fallocate-nospace") || armed("fallocate-unsupported")) {
        errno = armed("fallocate-nospace") ? ENOSPC : EOPNOTSUPP;
        return -1;
    }
    return REAL(fallocate64)(fd, mode, offset, length);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *),
                   void *argument) {
    if (armed("no-thread") ||
        (armed("one-thread") && __atomic_load_n(&threads_started, __ATOMIC_SEQ_CST) > 0)) {
        return EAGAIN;
    }
    const int created = REAL(pthread_create)(thread, attributes, start, argument);
    if (created == 0) {
        __atomic_add_fetch(&threads_started, 1, __ATOMIC_SEQ_CST);
    }
    return created;
}

int pthread_join(pthread_t thread, void **result) {
    const int joined = REAL(pthread_join)(thread, result);
    if (joined == 0) {
        __atomic_add_fetch(&threads_joined, 1, __ATOMIC_SEQ_CST);
    }
    return joined;
}
/* NOLINTEND(readability-inconsistent-declaration-parameter-name) */
