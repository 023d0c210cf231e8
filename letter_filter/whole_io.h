// Reads and writes that go on until the whole count is through: a system call
// may move fewer bytes than asked, or be interrupted, and either is not an error.
#pragma once

#include <cstddef>
#include <sys/types.h>

enum class read_outcome { complete, ended_early, failed };

// Writes all of bytes to fd at its own position.
bool write_whole(int fd, const char *bytes, std::size_t size);

// Writes all of bytes to fd at offset.
bool pwrite_whole(int fd, const char *bytes, std::size_t size, off_t offset);

// Reads size bytes of fd from offset; ended_early when the file ends sooner.
read_outcome pread_whole(int fd, char *bytes, std::size_t size, off_t offset);

enum class copy_outcome { complete, source_ended_early, read_failed, write_failed };

// Copies bytes [0, length) of the regular file in to out, by the kernel's own
// copy where out is a file or a device, and through buffer (of buffer_size
// bytes) where not: when this returns, the bytes are out, and changing the
// file can no longer change them.
// A failure of the kernel's copy counts as the output's, the side that fails
// in practice (a full disk, a reader gone).
copy_outcome copy_file_out(int in, off_t length, int out, char *buffer, std::size_t buffer_size);
