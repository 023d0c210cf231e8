// Reads and writes that go on until the whole count is through: a system call
// may move fewer bytes than asked, or be interrupted, and either is not an error.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "outcome.h"

namespace quartet::letters {

// Writes all of bytes to the output fd at its own position.
outcome write_output(int fd, const char *bytes, std::size_t size);

// Writes all of bytes to the file fd at offset.
outcome pwrite_whole(int fd, const char *bytes, std::size_t size, off_t offset);

// Reads size bytes of the file fd from offset; a file that ends sooner has
// changed during the run.
outcome pread_whole(int fd, char *bytes, std::size_t size, off_t offset);

// Copies bytes [from, from + length) of the regular file in to out, by the kernel's own
// copy where out is a file or a device, and through buffer (of buffer_size
// bytes) where not: when this returns, the bytes are out, and changing the
// file can no longer change them.
// A failure of the kernel's copy counts as the output's, the side that fails
// in practice (a full disk, a reader gone).
outcome copy_file_out(int in, off_t from, off_t length, int out, char *buffer,
                      std::size_t buffer_size);

} // namespace quartet::letters
