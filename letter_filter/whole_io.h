// Reads and writes that go on until the whole count is through (a system call
// may move fewer bytes than asked, or be interrupted, and either is not an
// error), and the flushes that make them durable.
#pragma once

#include <cstddef>
#include <span>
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

// Copies bytes [from, from + length) of the regular file in to out, by the
// kernel's own copy where out is a file or a device, and through buffer (not
// empty) where not: when this returns, the bytes are out, and changing the
// file can no longer change them.
// A failure of the kernel's copy counts as the output's, the side that fails
// in practice (a full disk, a reader gone).
outcome copy_file_out(int in, off_t from, off_t length, int out, std::span<char> buffer);

// Writes all of bytes at the end of the file fd in one write that bytes
// another process appends meanwhile can neither land on nor be landed on by
// (RWF_APPEND), and tells where they landed. Where the kernel has no such
// write, they go to end, where the file ended when last seen.
outcome append_whole(int fd, const char *bytes, std::size_t size, off_t end, off_t &landed);

// Copies bytes [from, from + length) of the file fd to at, which lies past
// them, by the kernel's own copy where the file system has one. Where that
// copy shares the blocks of both parts (xfs), the copy is then given blocks of
// its own, so that a want of room shows here rather than in the writes back
// over them.
outcome copy_within_file(int fd, off_t from, off_t length, off_t at);

// Copies bytes [from, from + length) of the file fd to at through buffer (not
// empty), a buffer at a time from the first: at lies past them, or before
// from, where the ranges may overlap.
outcome copy_through(int fd, off_t from, off_t length, off_t at, std::span<char> buffer);

// The first hole of the file fd in [from, to), or to where there is none or
// the file system cannot tell. It moves fd's position, which no read or write
// here relies on.
off_t first_hole(int fd, off_t from, off_t to);

// Refuses to go on, as with any change by another process, where the file fd
// is now shorter than least bytes: a write past such a cut would bring the
// file back with a hole where the cut bytes lay.
outcome check_size_at_least(int fd, off_t least);

// Makes the file's bytes written so far, and its size, durable (fdatasync).
// A failure is final: Linux may drop the pages that failed and report
// success to the next flush, so a caller never flushes again and goes on.
outcome flush_bytes(int fd);

// Makes everything about the file durable, its attributes too (fsync).
outcome flush_file(int fd);

} // namespace quartet::letters
