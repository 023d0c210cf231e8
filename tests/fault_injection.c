/* Preloaded into a program under test to make its system calls behave the way
 * a slow device, a signal, a full disk or another process would. QUARTET_FAULT
 * names one or more of these, separated by commas:
 *   trickle             write, pwrite, pread and sendfile move one byte a call
 *   eintr               the first call of each of those fails with EINTR,
 *                       and so does the first fallocate
 *   no-sendfile         sendfile fails with EINVAL, as for an appending output
 *   sendfile-eio        sendfile fails with EIO from its first call
 *   pwrite              pwrite fails (EIO)
 *   pwrite-once         the chosen pwrite fails (EIO), and from then on
 *                       pread moves one byte a call, so that what other
 *                       threads do after the failure goes slowly
 *   pwrite-nothing      pwrite returns 0, having written nothing
 *   pread-after-pwrite  pread fails (EIO) once a pwrite was made
 *   sendfile-eio-later  the first sendfile moves at most 4096 bytes, and
 *   sendfile-enospc-later  those after it fail with EIO, ENOSPC or EINVAL
 *   sendfile-einval-later
 *   fallocate-nospace   a fallocate that reserves room fails with ENOSPC,
 *   fallocate-unsupported  or EOPNOTSUPP; one that unshares blocks or punches
 *                       a hole is made as it is
 *   fallocate-told      a fallocate that reserves room first writes "fault
 *                       library: fallocate <offset> <length>" to descriptor 2
 *   unshare-nospace     a fallocate that unshares blocks fails with ENOSPC,
 *                       as on an xfs without room for a copy's own blocks
 *   copy-refused        copy_file_range within a file fails with the error
 *                       QUARTET_FAULT_ERRNO names (EXDEV, EINVAL, ENOSYS,
 *                       EOPNOTSUPP or EIO; EXDEV where unset), as where the
 *                       kernel or file system cannot copy within a file;
 *   copy-short          with copy-short, the first such call first copies
 *                       at most 4096 bytes
 *   unshare-refused     a fallocate that unshares blocks fails with that
 *                       error, as where the file system has no such call
 *   flock-enolck        flock fails with ENOLCK, or EIO
 *   flock-eio
 *   ftruncate           an ftruncate that cuts the file fails (EIO)
 *   close               closing a descriptor above 2 fails (EIO)
 *   shrink-at-sendfile  the chosen sendfile, pread or pwrite first cuts
 *   shrink-at-pread     the file it reads or writes to half the size it had
 *   shrink-at-pwrite    at the first of those calls, as another process might
 *   grow-at-pwrite      the chosen pwrite first appends appended_line to the
 *                       file, as another process might, or the content of
 *                       the file that QUARTET_FAULT_APPENDED names
 *   grow-at-flush       the first fsync or fdatasync, or the first
 *   grow-at-copy        copy_file_range within a file, first appends
 *                       appended_line to the file
 *   grow-at-late-flush  the fsync or fdatasync numbered QUARTET_FAULT_FLUSH
 *                       (from 1) first appends appended_line, as another
 *                       process might while the flush waits for the disk;
 *                       these three append it QUARTET_FAULT_LINES times in
 *                       one write, where that is set
 *   cut-at-late-flush   that fsync or fdatasync first cuts the file to
 *                       QUARTET_FAULT_CUT_TO bytes, where it is longer; with
 *   regrow              regrow, then grows it back to its size before, a
 *                       hole where the cut bytes lay, as a writer that keeps
 *                       its offset does after logrotate's copytruncate
 *   grow-at-finish      the run's record that all of its text is read (the
 *                       finish's, whose R is its L), in the attribute or a
 *                       slot, is first preceded by appended_line, as another
 *                       process might append while the flush before it waits
 *   grow-at-every-flush that fsync or fdatasync and every one after it first
 *                       append a line of their own, "appended N\n" with N
 *                       counted from 1, as a process that never stops
 *                       writing might; the count so far is written to the
 *                       file QUARTET_FAULT_COUNT names
 *   signal-at-sendfile  the chosen sendfile, write or pwrite first sends the
 *   signal-at-write     process the signal numbered QUARTET_FAULT_SIGNAL
 *   signal-at-pwrite
 *   message-at-ftruncate  ftruncate first writes a line to descriptor 2, as a
 *                       library's warning might
 *   no-thread           pthread_create fails (EAGAIN), as at a limit of
 *   one-thread          processes; or does so after its first call
 *   unjoined-threads    closing a descriptor above 2 writes a line to
 *                       standard error when a thread started is not joined
 *   hold-pread          the pread at the offset QUARTET_FAULT_HOLD_AT, and
 *   hold-fallocate      any fallocate that reserves room, first wait until
 *                       every other thread of the process waits on a lock,
 *                       a condition or a join, or has ended; the pread then
 *                       fails (EIO) when pread-held-fails is armed too
 *   pread-held-fails
 *   kill-at-flush       the process is killed (SIGKILL) just before the
 *                       fsync or fdatasync numbered QUARTET_FAULT_FLUSH
 *   flush-eio           that fsync or fdatasync fails (EIO), as on a disk
 *                       that lost the bytes; any later flush, or call that
 *                       changes a file, then aborts the process
 *   kill-at             the process is killed (SIGKILL) just before the call
 *                       numbered QUARTET_FAULT_KILL_AT (from 1) of those that
 *                       change a file: pwrite, copy_file_range, fsetxattr,
 *                       fremovexattr and ftruncate; counted from the copy
 *                       within a file numbered QUARTET_FAULT_KILL_FROM_COPY
 *                       (from 1), where that is set
 *   nospace-from        from the write numbered QUARTET_FAULT_NOSPACE_FROM (from
 *                       1) on, pwrite and copy_file_range find no room (ENOSPC)
 *   full-disk           a pwrite or copy_file_range past the last block the
 *                       file had at its first such call finds no room
 *                       (ENOSPC), as on a full disk; one that reaches into
 *                       a hole writes the bytes before it, and finds no room
 *                       from it on
 *   no-xattr            fgetxattr, fsetxattr and fremovexattr fail (ENOTSUP),
 *                       as on a file system without user attributes
 *   setxattr            fsetxattr fails (EIO), or fremovexattr does
 *   removexattr
 *   setxattr-unsupported  fsetxattr fails (ENOTSUP) while fgetxattr works, as
 *                       on a file system that reads user attributes but
 *                       refuses to write them
 *   getrandom           getrandom fails (ENOSYS), as on a kernel without it
 *                       or in a sandbox that forbids it
 *   log-changes         every call that changes the file that
 *                       QUARTET_FAULT_LOG_OF names, or makes it durable
 *                       (pwrite, copy_file_range within it, fsetxattr,
 *                       fremovexattr, ftruncate, fsync, fdatasync; a copy is
 *                       logged as a write of the bytes copied), is appended
 *                       to the file QUARTET_FAULT_LOG once it succeeded, in
 *                       the order the calls were made: see change_log.h
 *   slow-flush          fsync and fdatasync first wait a millisecond, as a
 *                       disk's flush takes
 *   no-flush            fsync and fdatasync do nothing and succeed, as under
 *                       eatmydata
 * The chosen call of a kind is the first, or the first at the offset that
 * QUARTET_FAULT_OFFSET names. Both the plain and the 64-bit-offset names of
 * each call are replaced, so the shim serves programs built with either.
 */
#define _GNU_SOURCE /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): asks      \
                       glibc for RTLD_NEXT and the 64-bit-offset calls */
#undef _FILE_OFFSET_BITS
#include "change_log.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <time.h>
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
    enum call call;
    const char *fault;
    int error;
} failures[] = {{call_pwrite, "pwrite", EIO},
                {call_sendfile, "no-sendfile", EINVAL},
                {call_sendfile, "sendfile-eio", EIO}};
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

static void grow_before_finish(int fd, const void *bytes, size_t size);

/* Whether a pwrite was made, for pread-after-pwrite. */
static int pwrite_made;
/* Whether pwrite-once failed its pwrite. */
static int pwrite_failed;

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

/* The number in the environment variable name, or 0. */
static long number_in(const char *name) {
    const char *value = getenv(name);
    return value != NULL ? strtol(value, NULL, 10) : 0;
}

/* Ends the process as SIGKILL does, at once. */
static void killed_now(void) {
    (void)kill(getpid(), SIGKILL);
    for (;;) {
        pause();
    }
}

/* Whether flush-eio failed a flush, after which nothing may change a file. */
static int flush_failed;

/* Counts a call that changes a file, and kills the process before the one
 * that kill-at names. */
static void before_a_change_of(int copy) {
    if (__atomic_load_n(&flush_failed, __ATOMIC_SEQ_CST)) {
        abort();
    }
    static long changes;
    static long copies;
    static long from_copy;
    const long number = __atomic_add_fetch(&changes, 1, __ATOMIC_SEQ_CST);
    if (copy && __atomic_add_fetch(&copies, 1, __ATOMIC_SEQ_CST) ==
                    number_in("QUARTET_FAULT_KILL_FROM_COPY")) {
        __atomic_store_n(&from_copy, number, __ATOMIC_SEQ_CST);
    }
    long counted = number;
    if (getenv("QUARTET_FAULT_KILL_FROM_COPY") != NULL) {
        const long from = __atomic_load_n(&from_copy, __ATOMIC_SEQ_CST);
        counted = from > 0 ? number - from + 1 : 0;
    }
    if (armed("kill-at") && counted == number_in("QUARTET_FAULT_KILL_AT")) {
        killed_now();
    }
}

static void before_a_change(void) {
    before_a_change_of(0);
}

/* Counts a write, and tells whether the disk is full from this one on. */
static int no_room_now(void) {
    static long writes;
    const long number = __atomic_add_fetch(&writes, 1, __ATOMIC_SEQ_CST);
    if (armed("nospace-from") && number >= number_in("QUARTET_FAULT_NOSPACE_FROM")) {
        errno = ENOSPC;
        return 1;
    }
    return 0;
}

/* Whether a pwrite of size bytes at offset of fd would need a block that a
 * full disk has not: one past the last that the file had at the first call,
 * or one of a hole, where the write is cut short to the bytes before it. */
static int no_room_on_the_full_disk(int fd, size_t *size, long long offset) {
    static long long last_block_end = -1;
    if (!armed("full-disk")) {
        return 0;
    }
    long long end = __atomic_load_n(&last_block_end, __ATOMIC_SEQ_CST);
    if (end < 0) {
        struct stat status;
        if (fstat(fd, &status) != 0) {
            return 0;
        }
        long long unset = -1;
        (void)__atomic_compare_exchange_n(&last_block_end, &unset,
                                          ((long long)status.st_size + 4095) / 4096 * 4096, 0,
                                          __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        end = __atomic_load_n(&last_block_end, __ATOMIC_SEQ_CST);
    }
    if (offset + (long long)*size > end) {
        errno = ENOSPC;
        return 1;
    }
    /* SEEK_HOLE moves the descriptor's offset, which the program may use. */
    const off64_t position = lseek64(fd, 0, SEEK_CUR);
    const off64_t hole = lseek64(fd, offset, SEEK_HOLE);
    struct stat status;
    const int holed = hole >= 0 && fstat(fd, &status) == 0 && hole < status.st_size &&
                      hole < offset + (long long)*size;
    (void)lseek64(fd, position, SEEK_SET);
    if (holed && hole == offset) {
        errno = ENOSPC;
        return 1;
    }
    if (holed) {
        *size = (size_t)(hole - offset);
    }
    return 0;
}

/* Whether this call, the number-th of its kind, at offset (-1 for none), is
 * the one that the faults acting once act on: the first of its kind, or the
 * first at the offset QUARTET_FAULT_OFFSET names. */
static int chosen_call(enum call call, int number, long long offset) {
    const char *at = getenv("QUARTET_FAULT_OFFSET");
    if (at == NULL) {
        return number == 1;
    }
    static int found[call_count];
    return offset == strtoll(at, NULL, 10) &&
           !__atomic_exchange_n(&found[call], 1, __ATOMIC_SEQ_CST);
}

/* Appends the content of the file at path to fd, which ends at end. */
static void append_file(int fd, const char *path, off64_t end,
                        ssize_t (*real_pwrite64)(int, const void *, size_t, off64_t)) {
    ssize_t (*const real_read)(int, void *, size_t) = dlsym(RTLD_NEXT, "read");
    const int from = open(path, O_RDONLY | O_CLOEXEC);
    if (from < 0) {
        return;
    }
    char buffer[65536];
    for (ssize_t got = 0; (got = real_read(from, buffer, sizeof buffer)) > 0; end += got) {
        if (real_pwrite64(fd, buffer, (size_t)got, end) != got) {
            break;
        }
    }
    (void)REAL(close)(from);
}

/* What happens before one call that moves bytes of fd: returns 0 when the call
 * must fail with errno set, else 1 with *size possibly cut down. */
static int threads_started;
static int threads_joined;
static int threads_ended;
/* Threads waiting in pthread_mutex_lock for a held lock, in
 * pthread_cond_wait or in pthread_join. */
static int threads_waiting;

/* Until every thread but this one waits or has ended: the main thread and
 * those started. */
static void hold_until_the_others_wait(void) {
    while (__atomic_load_n(&threads_waiting, __ATOMIC_SEQ_CST) +
               __atomic_load_n(&threads_ended, __ATOMIC_SEQ_CST) <
           __atomic_load_n(&threads_started, __ATOMIC_SEQ_CST)) {
        sched_yield();
    }
}

/* Whether this pread, of offset, is the one that hold-pread holds. */
static int held_pread(off64_t offset) {
    const char *at = getenv("QUARTET_FAULT_HOLD_AT");
    return armed("hold-pread") && at != NULL && strtoll(at, NULL, 10) == (long long)offset;
}

static int interfere(enum call call, int fd, size_t *size, long long offset) {
    for (size_t i = 0; i < sizeof failures / sizeof *failures; ++i) {
        if (failures[i].call == call && armed(failures[i].fault)) {
            errno = failures[i].error;
            return 0;
        }
    }
    /* The size of the file of the first call that moves a file's bytes, as
     * the run found it, before any write of its own past the end. */
    static long long first_size = -1;
    if (call != call_write && __atomic_load_n(&first_size, __ATOMIC_SEQ_CST) < 0) {
        struct stat status;
        long long unset = -1;
        if (fstat(fd, &status) == 0) {
            (void)__atomic_compare_exchange_n(&first_size, &unset, (long long)status.st_size, 0,
                                              __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        }
    }
    static int called[call_count];
    /* The calls may come from several threads at once. */
    const int number = __atomic_add_fetch(&called[call], 1, __ATOMIC_SEQ_CST);
    const int first = number == 1;
    /* The call that the faults acting once act on. */
    const int chosen = chosen_call(call, number, offset);
    if (call == call_pwrite && chosen && armed("pwrite-once")) {
        __atomic_store_n(&pwrite_failed, 1, __ATOMIC_SEQ_CST);
        errno = EIO;
        return 0;
    }
    if (call == call_pread && *size > 1 && __atomic_load_n(&pwrite_failed, __ATOMIC_SEQ_CST)) {
        *size = 1;
    }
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
    if (chosen && shrink_faults[call] != NULL && armed(shrink_faults[call])) {
        int (*const real_ftruncate64)(int, off64_t) = dlsym(RTLD_NEXT, "ftruncate64");
        (void)real_ftruncate64(fd, __atomic_load_n(&first_size, __ATOMIC_SEQ_CST) / 2);
    }
    if (chosen && grow_faults[call] != NULL && armed(grow_faults[call])) {
        struct stat status;
        if (fstat(fd, &status) == 0) {
            ssize_t (*const real_pwrite64)(int, const void *, size_t, off64_t) =
                dlsym(RTLD_NEXT, "pwrite64");
            const char *appended_path = getenv("QUARTET_FAULT_APPENDED");
            if (appended_path == NULL) {
                (void)real_pwrite64(fd, appended_line, sizeof appended_line - 1, status.st_size);
            } else {
                append_file(fd, appended_path, status.st_size, real_pwrite64);
            }
        }
    }
    if (chosen && signal_faults[call] != NULL && armed(signal_faults[call])) {
        const char *signal_number = getenv("QUARTET_FAULT_SIGNAL");
        /* To the process, as another process sends it, not to this thread. */
        (void)kill(getpid(),
                   signal_number != NULL ? (int)strtol(signal_number, NULL, 10) : SIGTERM);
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

/* The calls that log-changes logs are made one at a time, each with its
 * entry, so that the log's order is the order the kernel saw them in. */
static int log_lock;

/* Whether the calls on fd are logged, and if so takes the log's lock. */
static int begin_logged(int fd) {
    const char *path = getenv("QUARTET_FAULT_LOG_OF");
    struct stat of_fd;
    struct stat of_path;
    if (!armed("log-changes") || path == NULL || fstat(fd, &of_fd) != 0 ||
        stat(path, &of_path) != 0 || of_fd.st_dev != of_path.st_dev ||
        of_fd.st_ino != of_path.st_ino) {
        return 0;
    }
    while (__atomic_exchange_n(&log_lock, 1, __ATOMIC_ACQUIRE)) {
        sched_yield();
    }
    return 1;
}

static void write_log(int fd, const void *bytes, size_t size) {
    ssize_t (*const real_write)(int, const void *, size_t) = dlsym(RTLD_NEXT, "write");
    for (const char *at = bytes; size > 0;) {
        const ssize_t written = real_write(fd, at, size);
        if (written <= 0) {
            abort();
        }
        at += written;
        size -= (size_t)written;
    }
}

/* Appends the entry of a call that succeeded, and releases the log. */
static void end_logged(int logged, int succeeded, enum change_kind kind, long long offset,
                       const void *bytes, long long size) {
    if (!logged) {
        return;
    }
    if (succeeded) {
        const int fd =
            open(getenv("QUARTET_FAULT_LOG"), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            abort();
        }
        const struct change_entry entry = {(int32_t)kind, 0, offset, size};
        write_log(fd, &entry, sizeof entry);
        write_log(fd, bytes, (size_t)size);
        (void)REAL(close)(fd);
    }
    __atomic_store_n(&log_lock, 0, __ATOMIC_RELEASE);
}

/* These definitions replace libc's, whose parameter names are reserved ones;
 * the check that compares the two names is turned off for them. */
/* NOLINTBEGIN(readability-inconsistent-declaration-parameter-name) */

ssize_t write(int fd, const void *buffer, size_t size) {
    if (!interfere(call_write, fd, &size, -1)) {
        return -1;
    }
    return REAL(write)(fd, buffer, size);
}

ssize_t pwrite(int fd, const void *buffer, size_t size, off_t offset) {
    grow_before_finish(fd, buffer, size);
    before_a_change();
    if (no_room_now() || no_room_on_the_full_disk(fd, &size, offset) ||
        !interfere(call_pwrite, fd, &size, offset)) {
        return -1;
    }
    const int logged = begin_logged(fd);
    const ssize_t written = REAL(pwrite)(fd, buffer, size, offset);
    end_logged(logged, written > 0, change_write, offset, buffer, written);
    return written;
}

ssize_t pwrite64(int fd, const void *buffer, size_t size, off64_t offset) {
    grow_before_finish(fd, buffer, size);
    before_a_change();
    if (no_room_now() || no_room_on_the_full_disk(fd, &size, offset) ||
        !interfere(call_pwrite, fd, &size, offset)) {
        return -1;
    }
    const int logged = begin_logged(fd);
    const ssize_t written = REAL(pwrite64)(fd, buffer, size, offset);
    end_logged(logged, written > 0, change_write, offset, buffer, written);
    return written;
}

/* consonly appends its first bytes past the text at the file's end in one
 * write (RWF_APPEND): each fault and the log take it as a pwrite at the end
 * as the file then is, past any line that grow-at-pwrite appends first. */
static int append_at_end(int fd, const struct iovec *iov, int count, int flags, size_t *size,
                         long long *at) {
    struct stat status;
    if (count != 1 || (flags & RWF_APPEND) == 0 || fstat(fd, &status) != 0) {
        return 0;
    }
    /* Where the kernel (or qemu-user) has no such write, the call fails
     * untouched, as it would, and the program's own fallback is what counts. */
    ssize_t (*const real)(int, const struct iovec *, int, off64_t, int) =
        dlsym(RTLD_NEXT, "pwritev64v2");
    const struct iovec nothing = {iov[0].iov_base, 0};
    if (real(fd, &nothing, 1, -1, flags) < 0) {
        return 0;
    }
    before_a_change();
    *size = iov[0].iov_len;
    *at = status.st_size;
    return 1;
}

static long long end_of(int fd) {
    struct stat status;
    return fstat(fd, &status) == 0 ? (long long)status.st_size : 0;
}

ssize_t pwritev2(int fd, const struct iovec *iov, int count, off_t offset, int flags) {
    size_t size = 0;
    long long at = 0;
    if (!append_at_end(fd, iov, count, flags, &size, &at)) {
        return REAL(pwritev2)(fd, iov, count, offset, flags);
    }
    if (no_room_now() || no_room_on_the_full_disk(fd, &size, at) ||
        !interfere(call_pwrite, fd, &size, at)) {
        return -1;
    }
    const struct iovec part = {iov[0].iov_base, size};
    const int logged = begin_logged(fd);
    at = end_of(fd);
    const ssize_t written = REAL(pwritev2)(fd, &part, 1, offset, flags);
    end_logged(logged, written > 0, change_write, at, iov[0].iov_base, written);
    return written;
}

ssize_t pwritev64v2(int fd, const struct iovec *iov, int count, off64_t offset, int flags) {
    size_t size = 0;
    long long at = 0;
    if (!append_at_end(fd, iov, count, flags, &size, &at)) {
        return REAL(pwritev64v2)(fd, iov, count, offset, flags);
    }
    if (no_room_now() || no_room_on_the_full_disk(fd, &size, at) ||
        !interfere(call_pwrite, fd, &size, at)) {
        return -1;
    }
    const struct iovec part = {iov[0].iov_base, size};
    const int logged = begin_logged(fd);
    at = end_of(fd);
    const ssize_t written = REAL(pwritev64v2)(fd, &part, 1, offset, flags);
    end_logged(logged, written > 0, change_write, at, iov[0].iov_base, written);
    return written;
}

/* Holds the pread that hold-pread names; returns 0 when it must then fail. */
static int hold_pread(off64_t offset) {
    if (!held_pread(offset)) {
        return 1;
    }
    hold_until_the_others_wait();
    if (armed("pread-held-fails")) {
        errno = EIO;
        return 0;
    }
    return 1;
}

ssize_t pread(int fd, void *buffer, size_t size, off_t offset) {
    if (!hold_pread(offset) || !interfere(call_pread, fd, &size, offset)) {
        return -1;
    }
    return REAL(pread)(fd, buffer, size, offset);
}

ssize_t pread64(int fd, void *buffer, size_t size, off64_t offset) {
    if (!hold_pread(offset) || !interfere(call_pread, fd, &size, offset)) {
        return -1;
    }
    return REAL(pread64)(fd, buffer, size, offset);
}

ssize_t sendfile(int out, int in, off_t *offset, size_t size) {
    if (!interfere(call_sendfile, in, &size, -1)) {
        return -1;
    }
    return REAL(sendfile)(out, in, offset, size);
}

ssize_t sendfile64(int out, int in, off64_t *offset, size_t size) {
    if (!interfere(call_sendfile, in, &size, -1)) {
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

/* Appends appended_line to fd, as another process would, in one write;
 * QUARTET_FAULT_LINES times (from 1 to 64) where it is set. */
static void append_line(int fd) {
    enum { line_size = sizeof appended_line - 1, most_lines = 64 };
    char lines[most_lines * line_size];
    const long wanted = number_in("QUARTET_FAULT_LINES");
    const size_t count = wanted < 1 ? 1 : wanted > most_lines ? most_lines : (size_t)wanted;
    for (size_t i = 0; i < count; ++i) {
        memcpy(lines + i * line_size, appended_line, line_size);
    }
    const size_t size = count * line_size;
    struct stat status;
    ssize_t (*const append_at)(int, const void *, size_t, off64_t) = dlsym(RTLD_NEXT, "pwrite64");
    /* Logged as the run's own writes are, for the states a crash leaves. */
    const int logged = begin_logged(fd);
    if (fstat(fd, &status) != 0 || append_at(fd, lines, size, status.st_size) != (ssize_t)size) {
        abort();
    }
    end_logged(logged, 1, change_write, (long long)status.st_size, lines, (long long)size);
}

/* Appends appended_line to fd the first time a growing fault is armed here. */
static void grow_once(int fd, const char *fault) {
    static int grown;
    if (armed(fault) && !__atomic_exchange_n(&grown, 1, __ATOMIC_SEQ_CST)) {
        append_line(fd);
    }
}

/* The error that QUARTET_FAULT_ERRNO names, for copy-refused and
 * unshare-refused. */
static int named_error(void) {
    static const struct {
        const char *name;
        int error;
    } errors[] = {{"EXDEV", EXDEV},
                  {"EINVAL", EINVAL},
                  {"ENOSYS", ENOSYS},
                  {"EOPNOTSUPP", EOPNOTSUPP},
                  {"EIO", EIO}};
    const char *name = getenv("QUARTET_FAULT_ERRNO");
    for (size_t i = 0; name != NULL && i < sizeof errors / sizeof errors[0]; ++i) {
        if (strcmp(name, errors[i].name) == 0) {
            return errors[i].error;
        }
    }
    return EXDEV;
}

/* Whether a copy within a file is refused under copy-refused; with
 * copy-short, the first is cut to 4096 bytes instead. Refused, it changes
 * nothing, and counts as no change. */
static int copy_refused(size_t *size) {
    static int calls;
    if (!armed("copy-refused")) {
        return 0;
    }
    if (armed("copy-short") && __atomic_fetch_add(&calls, 1, __ATOMIC_SEQ_CST) == 0) {
        *size = *size < 4096 ? *size : 4096;
        return 0;
    }
    errno = named_error();
    return 1;
}

/* Whether bytes are a record of the run's, in the attribute's form or a
 * slot's, that says all of the text is read: R, its third field, is L. */
static int records_all_read(const void *bytes, size_t size) {
    const unsigned char *record = bytes;
    if (size < 32 || memcmp(record, "consonl", 7) != 0) {
        return 0;
    }
    return memcmp(record + 16, record + 24, 8) == 0;
}

/* Under grow-at-finish, appends before the first record of all read. */
static void grow_before_finish(int fd, const void *bytes, size_t size) {
    static int grown;
    if (armed("grow-at-finish") && records_all_read(bytes, size) &&
        !__atomic_exchange_n(&grown, 1, __ATOMIC_SEQ_CST)) {
        append_line(fd);
    }
}

ssize_t copy_file_range(int in, off64_t *in_offset, int out, off64_t *out_offset, size_t size,
                        unsigned int flags) {
    if (in == out) {
        grow_once(out, "grow-at-copy");
    }
    if (in == out && copy_refused(&size)) {
        return -1;
    }
    before_a_change_of(in == out);
    const long long at = out_offset != NULL ? (long long)*out_offset : -1;
    if (no_room_now() || no_room_on_the_full_disk(out, &size, at)) {
        return -1;
    }
    const int logged = in == out && in_offset != NULL && out_offset != NULL && begin_logged(out);
    /* The bytes to copy, read before the copy, for the log. */
    char *bytes = logged ? malloc(size) : NULL;
    ssize_t (*const real_pread64)(int, void *, size_t, off64_t) = dlsym(RTLD_NEXT, "pread64");
    if (logged && (bytes == NULL || real_pread64(in, bytes, size, *in_offset) != (ssize_t)size)) {
        abort();
    }
    const ssize_t copied = REAL(copy_file_range)(in, in_offset, out, out_offset, size, flags);
    end_logged(logged, copied > 0, change_write, at, bytes, copied);
    free(bytes);
    return copied;
}

static int fail_without_xattr(void) {
    if (armed("no-xattr")) {
        errno = ENOTSUP;
        return 1;
    }
    return 0;
}

ssize_t fgetxattr(int fd, const char *name, void *value, size_t size) {
    return fail_without_xattr() ? -1 : REAL(fgetxattr)(fd, name, value, size);
}

int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags) {
    grow_before_finish(fd, value, size);
    before_a_change();
    if (fail_without_xattr() || fail_if("setxattr")) {
        return -1;
    }
    if (armed("setxattr-unsupported")) {
        errno = ENOTSUP;
        return -1;
    }
    const int logged = begin_logged(fd);
    const int set = REAL(fsetxattr)(fd, name, value, size, flags);
    end_logged(logged, set == 0, change_set_record, 0, value, (long long)size);
    return set;
}

int fremovexattr(int fd, const char *name) {
    before_a_change();
    if (fail_without_xattr() || fail_if("removexattr")) {
        return -1;
    }
    const int logged = begin_logged(fd);
    const int removed = REAL(fremovexattr)(fd, name);
    end_logged(logged, removed == 0, change_remove_record, 0, NULL, 0);
    return removed;
}

ssize_t getrandom(void *bytes, size_t size, unsigned int flags) {
    if (armed("getrandom")) {
        errno = ENOSYS;
        return -1;
    }
    return REAL(getrandom)(bytes, size, flags);
}

/* Whether an ftruncate of fd to length makes it shorter. */
static int cuts(int fd, long long length) {
    struct stat status;
    return fstat(fd, &status) != 0 || (long long)status.st_size > length;
}

int ftruncate(int fd, off_t length) {
    before_a_change();
    message_if_armed();
    if (cuts(fd, (long long)length) && fail_if("ftruncate")) {
        return -1;
    }
    const int logged = begin_logged(fd);
    const int cut = REAL(ftruncate)(fd, length);
    end_logged(logged, cut == 0, change_cut, length, NULL, 0);
    return cut;
}

int ftruncate64(int fd, off64_t length) {
    before_a_change();
    message_if_armed();
    if (cuts(fd, (long long)length) && fail_if("ftruncate")) {
        return -1;
    }
    const int logged = begin_logged(fd);
    const int cut = REAL(ftruncate64)(fd, length);
    end_logged(logged, cut == 0, change_cut, length, NULL, 0);
    return cut;
}

/* Cuts the file to the size that QUARTET_FAULT_CUT_TO names, where it is
 * longer, as another process might (logrotate's copytruncate cuts to 0). */
static void cut_to_chosen_size(int fd) {
    const long size = number_in("QUARTET_FAULT_CUT_TO");
    struct stat status;
    if (fstat(fd, &status) == 0 && (long long)status.st_size > size) {
        int (*const real_ftruncate64)(int, off64_t) = dlsym(RTLD_NEXT, "ftruncate64");
        (void)real_ftruncate64(fd, size);
        if (armed("regrow")) {
            (void)real_ftruncate64(fd, status.st_size);
        }
    }
}

/* Appends "appended N\n", N counting the lines this appended from 1, in one
 * write, and writes N to the file QUARTET_FAULT_COUNT names. */
static void append_numbered_line(int fd) {
    static long lines;
    const long number = __atomic_add_fetch(&lines, 1, __ATOMIC_SEQ_CST);
    char line[32];
    const int size = snprintf(line, sizeof line, "appended %ld\n", number);
    struct stat status;
    ssize_t (*const append_at)(int, const void *, size_t, off64_t) = dlsym(RTLD_NEXT, "pwrite64");
    const int logged = begin_logged(fd);
    if (fstat(fd, &status) != 0 ||
        append_at(fd, line, (size_t)size, status.st_size) != (ssize_t)size) {
        abort();
    }
    end_logged(logged, 1, change_write, (long long)status.st_size, line, (long long)size);
    const char *count_path = getenv("QUARTET_FAULT_COUNT");
    if (count_path == NULL) {
        return;
    }
    const int count = REAL(open)(count_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    char count_text[32];
    const int count_size = snprintf(count_text, sizeof count_text, "%ld", number);
    if (count < 0 || REAL(write)(count, count_text, (size_t)count_size) != count_size) {
        abort();
    }
    (void)REAL(close)(count);
}

/* A flush, made or not as no-flush says, and logged. */
static int flush(int fd, int (*real)(int), enum change_kind kind) {
    static long flushes;
    if (__atomic_load_n(&flush_failed, __ATOMIC_SEQ_CST)) {
        abort();
    }
    grow_once(fd, "grow-at-flush");
    const long number = __atomic_add_fetch(&flushes, 1, __ATOMIC_SEQ_CST);
    const int chosen = number == number_in("QUARTET_FAULT_FLUSH");
    if (number >= number_in("QUARTET_FAULT_FLUSH") && armed("grow-at-every-flush")) {
        append_numbered_line(fd);
    }
    if (chosen && armed("grow-at-late-flush")) {
        append_line(fd);
    }
    if (chosen && armed("cut-at-late-flush")) {
        cut_to_chosen_size(fd);
    }
    if (chosen && armed("kill-at-flush")) {
        killed_now();
    }
    if (chosen && armed("flush-eio")) {
        __atomic_store_n(&flush_failed, 1, __ATOMIC_SEQ_CST);
        errno = EIO;
        return -1;
    }
    if (armed("no-flush")) {
        return 0;
    }
    if (armed("slow-flush")) {
        const struct timespec a_millisecond = {0, 1000000};
        (void)nanosleep(&a_millisecond, NULL);
    }
    const int logged = begin_logged(fd);
    const int flushed = real(fd);
    end_logged(logged, flushed == 0, kind, 0, NULL, 0);
    return flushed;
}

int fsync(int fd) {
    return flush(fd, REAL(fsync), change_flush_all);
}

int fdatasync(int fd) {
    return flush(fd, REAL(fdatasync), change_flush_bytes);
}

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

/* Whether a fallocate reserves room, rather than unshare blocks or punch a
 * hole. */
static int reserves(int mode) {
    return (mode & ~FALLOC_FL_KEEP_SIZE) == 0;
}

/* Whether a fallocate of this mode is to fail, and errno set for it: the
 * first of all with eintr, an unshare with unshare-nospace or
 * unshare-refused. */
static int fallocate_fails(int mode) {
    static int interrupted = 0;
    if (armed("eintr") && !__atomic_exchange_n(&interrupted, 1, __ATOMIC_SEQ_CST)) {
        errno = EINTR;
        return 1;
    }
    if ((mode & FALLOC_FL_UNSHARE_RANGE) != 0 && armed("unshare-nospace")) {
        errno = ENOSPC;
        return 1;
    }
    if ((mode & FALLOC_FL_UNSHARE_RANGE) != 0 && armed("unshare-refused")) {
        errno = named_error();
        return 1;
    }
    return 0;
}

/* Writes "fault library: fallocate <offset> <length>" to descriptor 2. */
static void tell_fallocate(long long offset, long long length) {
    if (!armed("fallocate-told")) {
        return;
    }
    char line[96];
    const int size =
        snprintf(line, sizeof line, "fault library: fallocate %lld %lld\n", offset, length);
    const ssize_t written = REAL(write)(2, line, (size_t)size);
    (void)written;
}

int flock(int fd, int operation) {
    if (armed("flock-enolck") || armed("flock-eio")) {
        errno = armed("flock-enolck") ? ENOLCK : EIO;
        return -1;
    }
    return REAL(flock)(fd, operation);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    if (fallocate_fails(mode)) {
        return -1;
    }
    if (!reserves(mode)) {
        return REAL(fallocate)(fd, mode, offset, length);
    }
    if (armed("hold-fallocate")) {
        hold_until_the_others_wait();
    }
    tell_fallocate(offset, length);
    if (armed("fallocate-nospace") || armed("fallocate-unsupported")) {
        errno = armed("fallocate-nospace") ? ENOSPC : EOPNOTSUPP;
        return -1;
    }
    return REAL(fallocate)(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
    if (fallocate_fails(mode)) {
        return -1;
    }
    if (!reserves(mode)) {
        return REAL(fallocate64)(fd, mode, offset, length);
    }
    if (armed("hold-fallocate")) {
        hold_until_the_others_wait();
    }
    tell_fallocate(offset, length);
    if (armed("fallocate-nospace") || armed("fallocate-unsupported")) {
        errno = armed("fallocate-nospace") ? ENOSPC : EOPNOTSUPP;
        return -1;
    }
    return REAL(fallocate64)(fd, mode, offset, length);
}

/* A started thread's work, counted as ended when it returns. */
struct thread_start {
    void *(*start)(void *);
    void *argument;
};

static void *counted_thread(void *started) {
    const struct thread_start work = *(struct thread_start *)started;
    free(started);
    void *const result = work.start(work.argument);
    __atomic_add_fetch(&threads_ended, 1, __ATOMIC_SEQ_CST);
    return result;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *),
                   void *argument) {
    if (armed("no-thread") ||
        (armed("one-thread") && __atomic_load_n(&threads_started, __ATOMIC_SEQ_CST) > 0)) {
        return EAGAIN;
    }
    struct thread_start *const work = malloc(sizeof *work);
    if (work == NULL) {
        return EAGAIN;
    }
    work->start = start;
    work->argument = argument;
    /* Counted before it runs, so that no thread is ever left out of a hold. */
    __atomic_add_fetch(&threads_started, 1, __ATOMIC_SEQ_CST);
    const int created = REAL(pthread_create)(thread, attributes, counted_thread, work);
    if (created != 0) {
        __atomic_sub_fetch(&threads_started, 1, __ATOMIC_SEQ_CST);
        free(work);
    }
    return created;
}

int pthread_join(pthread_t thread, void **result) {
    __atomic_add_fetch(&threads_waiting, 1, __ATOMIC_SEQ_CST);
    const int joined = REAL(pthread_join)(thread, result);
    __atomic_sub_fetch(&threads_waiting, 1, __ATOMIC_SEQ_CST);
    if (joined == 0) {
        __atomic_add_fetch(&threads_joined, 1, __ATOMIC_SEQ_CST);
    }
    return joined;
}

int pthread_mutex_lock(pthread_mutex_t *mutex) {
    if (REAL(pthread_mutex_trylock)(mutex) == 0) {
        return 0;
    }
    __atomic_add_fetch(&threads_waiting, 1, __ATOMIC_SEQ_CST);
    const int locked = REAL(pthread_mutex_lock)(mutex);
    __atomic_sub_fetch(&threads_waiting, 1, __ATOMIC_SEQ_CST);
    return locked;
}

int pthread_cond_wait(pthread_cond_t *condition, pthread_mutex_t *mutex) {
    __atomic_add_fetch(&threads_waiting, 1, __ATOMIC_SEQ_CST);
    const int woken = REAL(pthread_cond_wait)(condition, mutex);
    __atomic_sub_fetch(&threads_waiting, 1, __ATOMIC_SEQ_CST);
    return woken;
}
/* NOLINTEND(readability-inconsistent-declaration-parameter-name) */
