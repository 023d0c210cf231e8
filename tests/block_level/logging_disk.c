/* A disk whose every write and flush is logged in order, for replaying what a
 * power cut could leave of it: serves one file, /disk, through FUSE with
 * direct I/O, backed by the image file given; a loop device over /disk is
 * then a block device that the kernel writes to without any cache between.
 * Each write appends an entry (kind 1, its offset and size, then its bytes)
 * to the log, and each fsync an entry of kind 2, before it is answered.
 * Usage: logging_disk IMAGE LOG MOUNTPOINT (runs in the foreground; end it
 * with fusermount3 -u MOUNTPOINT) */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): pread64 */

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct entry {
    uint32_t kind;
    uint32_t size;
    uint64_t offset;
};

enum { entry_write = 1, entry_flush = 2 };

static int image = -1;
static int log_file = -1;
static off_t disk_size;

static int write_all(int fd, const void *bytes, size_t size) {
    const char *at = bytes;
    while (size > 0) {
        const ssize_t written = write(fd, at, size);
        if (written <= 0) {
            return -1;
        }
        at += written;
        size -= (size_t)written;
    }
    return 0;
}

static int log_entry(uint32_t kind, uint64_t offset, const void *bytes, uint32_t size) {
    const struct entry e = {kind, size, offset};
    return write_all(log_file, &e, sizeof e) != 0 || write_all(log_file, bytes, size) != 0 ? -EIO
                                                                                            : 0;
}

static int disk_getattr(const char *path, struct stat *status, struct fuse_file_info *file) {
    (void)file;
    memset(status, 0, sizeof *status);
    if (strcmp(path, "/") == 0) {
        status->st_mode = S_IFDIR | 0700;
        status->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, "/disk") == 0) {
        status->st_mode = S_IFREG | 0600;
        status->st_nlink = 1;
        status->st_size = disk_size;
        return 0;
    }
    return -ENOENT;
}

static int disk_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t offset,
                        struct fuse_file_info *file, enum fuse_readdir_flags flags) {
    (void)offset;
    (void)file;
    (void)flags;
    if (strcmp(path, "/") != 0) {
        return -ENOENT;
    }
    fill(buffer, ".", NULL, 0, 0);
    fill(buffer, "..", NULL, 0, 0);
    fill(buffer, "disk", NULL, 0, 0);
    return 0;
}

static int disk_open(const char *path, struct fuse_file_info *file) {
    if (strcmp(path, "/disk") != 0) {
        return -ENOENT;
    }
    file->direct_io = 1;
    return 0;
}

static int disk_read(const char *path, char *buffer, size_t size, off_t offset,
                     struct fuse_file_info *file) {
    (void)path;
    (void)file;
    const ssize_t got = pread(image, buffer, size, offset);
    return got < 0 ? -errno : (int)got;
}

static int disk_write(const char *path, const char *bytes, size_t size, off_t offset,
                      struct fuse_file_info *file) {
    (void)path;
    (void)file;
    if (offset < 0 || (off_t)size > disk_size - offset) {
        return -ENOSPC;
    }
    const ssize_t written = pwrite(image, bytes, size, offset);
    if (written != (ssize_t)size) {
        return -EIO;
    }
    const int logged = log_entry(entry_write, (uint64_t)offset, bytes, (uint32_t)size);
    return logged != 0 ? logged : (int)size;
}

static int disk_fsync(const char *path, int data_only, struct fuse_file_info *file) {
    (void)path;
    (void)data_only;
    (void)file;
    return log_entry(entry_flush, 0, NULL, 0);
}

static const struct fuse_operations operations = {
    .getattr = disk_getattr,
    .readdir = disk_readdir,
    .open = disk_open,
    .read = disk_read,
    .write = disk_write,
    .fsync = disk_fsync,
};

int main(int argc, char **argv) {
    if (argc != 4) {
        (void)fprintf(stderr, "Usage: logging_disk IMAGE LOG MOUNTPOINT\n");
        return 2;
    }
    image = open(argv[1], O_RDWR | O_CLOEXEC);
    log_file = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    struct stat status;
    if (image < 0 || log_file < 0 || fstat(image, &status) != 0) {
        perror("logging_disk");
        return 1;
    }
    disk_size = status.st_size;
    char *fuse_argv[] = {argv[0], "-f", "-s", argv[3], NULL};
    return fuse_main(4, fuse_argv, &operations, NULL);
}
