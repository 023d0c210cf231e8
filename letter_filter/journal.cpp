#include "journal.h"

#include "vowel_filter.h"
#include "whole_io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace quartet::letters {

namespace {

constexpr const char *record_name = "user.consonly";
// The record's form, then W, R, L, S, the mark and the extent, each 8 bytes,
// lowest byte first: 56 bytes, small enough to lie in an ext4 inode of 256
// bytes, so that writing it needs no block of its own.
constexpr std::array<unsigned char, 8> record_form = {'c', 'o', 'n', 's', 'o', 'n', 'l', '1'};
constexpr std::size_t record_size = 56;
constexpr off_t mark_size = journal_mark_size;

void put(unsigned char *at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

std::uint64_t get(const unsigned char *at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | at[i];
    }
    return value;
}

bool for_want_of_room(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

bool attributes_unsupported(int error) {
    return error == ENOTSUP || error == ENOSYS;
}

// Where a failed write past the end left the file's end: bytes written there
// are the run's own, to be cut with the rest.
void note_extent(journal &j) {
    struct stat status {};
    if (fstat(j.fd, &status) == 0) {
        j.extent = std::max(j.extent, status.st_size);
    }
}

outcome write_record(const journal &j) {
    std::array<unsigned char, record_size> value{};
    std::copy(record_form.begin(), record_form.end(), value.begin());
    put(&value[8], static_cast<std::uint64_t>(j.written));
    put(&value[16], static_cast<std::uint64_t>(j.read));
    put(&value[24], static_cast<std::uint64_t>(j.length));
    put(&value[32], static_cast<std::uint64_t>(j.saved));
    put(&value[40], j.mark);
    put(&value[48], static_cast<std::uint64_t>(j.extent));
    if (fsetxattr(j.fd, record_name, value.data(), value.size(), 0) != 0) {
        return failure_of("recording the rewrite");
    }
    return success;
}

// Where the saved bytes lie: past the mark, on a boundary of 64 KiB, a whole
// number of pages on any machine. A copy into the page cache that starts
// within a page runs several times slower on large folios.
off_t saved_at(off_t length) {
    constexpr off_t boundary = off_t{1} << 16;
    return (length + mark_size + boundary - 1) / boundary * boundary;
}

std::array<unsigned char, mark_size> mark_bytes(std::uint64_t mark) {
    std::array<unsigned char, mark_size> bytes{};
    put(bytes.data(), mark);
    return bytes;
}

// The first record, which says that nothing is done yet, then the mark past
// the file's end. Where either finds no room, or the file system keeps no
// user attributes, the rewrite goes on unguarded; the mark's bytes are cut
// with the rest.
outcome start(journal &j) {
    std::uint64_t mark = 0;
    while (getrandom(&mark, sizeof mark, 0) != static_cast<ssize_t>(sizeof mark)) {
        if (errno != EINTR) {
            return failure_of("recording the rewrite");
        }
    }
    j.mark = mark;
    // The mark goes where the file ends: had another process cut it or added
    // to it since the run began, the mark would hide it.
    struct stat status {};
    if (fstat(j.fd, &status) != 0) {
        return failure_of("checking file");
    }
    if (status.st_size != j.extent) {
        return {"reading file", file_changed};
    }
    journal nothing_done = j;
    nothing_done.written = 0;
    nothing_done.read = 0;
    nothing_done.saved = 0;
    nothing_done.extent = j.length + mark_size;
    outcome done = write_record(nothing_done);
    if (!failed(done)) {
        const auto bytes = mark_bytes(mark);
        done = pwrite_whole(j.fd, reinterpret_cast<const char *>(bytes.data()), bytes.size(),
                            j.length);
        j.extent = nothing_done.extent;
        if (failed(done)) {
            note_extent(j);
        }
    }
    if (failed(done) && (for_want_of_room(done.error) || attributes_unsupported(done.error))) {
        // The record, if it was written, says that nothing is done.
        (void)fremovexattr(j.fd, record_name);
        j.kept = false;
        return success;
    }
    j.started = !failed(done);
    return done;
}

outcome mismatch() {
    return {"checking file", record_mismatch};
}

// Removes a record that stands for nothing left to do.
outcome drop_record(own_file &file) {
    if (fremovexattr(file.fd, record_name) != 0 && errno != ENODATA) {
        return failure_of("removing the rewrite's record");
    }
    if (fstat(file.fd, &file.at_start) != 0) {
        return failure_of("checking file");
    }
    return success;
}

} // namespace

outcome open_journal(own_file &file, journal &j) {
    j = journal{};
    j.fd = file.fd;
    j.length = length_of(file);
    j.extent = j.length;
    std::array<unsigned char, record_size + 1> value{};
    const ssize_t got = fgetxattr(file.fd, record_name, value.data(), value.size());
    if (got < 0) {
        if (errno == ENODATA) {
            return success;
        }
        if (attributes_unsupported(errno)) {
            j.kept = false;
            return success;
        }
        return errno == ERANGE ? mismatch() : failure_of("reading the rewrite's record");
    }
    if (static_cast<std::size_t>(got) != record_size ||
        !std::equal(record_form.begin(), record_form.end(), value.begin())) {
        return mismatch();
    }
    const auto field = [&](std::size_t at) {
        const std::uint64_t raw = get(&value[at]);
        return raw > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())
                   ? off_t{-1}
                   : static_cast<off_t>(raw);
    };
    const off_t written = field(8);
    const off_t read = field(16);
    const off_t length = field(24);
    const off_t saved = field(32);
    const std::uint64_t mark = get(&value[40]);
    const off_t extent = field(48);
    const off_t size = length_of(file);
    if (written < 0 || read < 0 || length < 0 || saved < 0 || extent < 0) {
        return mismatch();
    }
    // Cut short before its mark: nothing was written, the file is its text.
    if (written == 0 && read == 0 && saved == 0 && size == length) {
        return drop_record(file);
    }
    // Cut after its last record: only the record is left to remove.
    if (saved == 0 && read == length && size == written) {
        return drop_record(file);
    }
    if (written > read || read > length || saved > length - read || saved > journal_most_saved) {
        return mismatch();
    }
    // The file reaches past the mark, and past the saved bytes if any.
    const off_t least = saved > 0 ? saved_at(length) + saved : length + mark_size;
    if (extent < least || size < least) {
        return mismatch();
    }
    std::array<unsigned char, mark_size> found{};
    const outcome marked =
        pread_whole(file.fd, reinterpret_cast<char *>(found.data()), found.size(), length);
    if (failed(marked)) {
        return marked;
    }
    if (found != mark_bytes(mark)) {
        return mismatch();
    }
    j.started = true;
    j.length = length;
    j.mark = mark;
    j.written = written;
    j.read = read;
    j.saved = saved;
    // Bytes past the extent came after the run that was cut short, and are
    // kept as bytes appended during a rewrite are.
    j.extent = extent;
    return success;
}

off_t text_length(const journal &j) {
    return j.written + (j.length - j.read);
}

outcome echo_text(const journal &j, int out, char *buffer, std::size_t buffer_size) {
    if (!j.started) {
        return copy_file_out(j.fd, 0, j.length, out, buffer, buffer_size);
    }
    outcome done = copy_file_out(j.fd, 0, j.written, out, buffer, buffer_size);
    if (!failed(done)) {
        done = copy_file_out(j.fd, saved_at(j.length), j.saved, out, buffer, buffer_size);
    }
    if (!failed(done)) {
        done = copy_file_out(j.fd, j.read + j.saved, j.length - j.read - j.saved, out, buffer,
                             buffer_size);
    }
    return done;
}

off_t released_end(const journal &j) {
    return j.kept ? j.read + j.saved : std::numeric_limits<off_t>::max();
}

namespace {

// Starts the record where none is on the file yet.
outcome started(journal &j) {
    return j.started ? success : start(j);
}

// Records W, R and S, or leaves the journal as it was when that fails.
outcome record(journal &j, off_t written, off_t read, off_t saved) {
    const journal before = j;
    j.written = written;
    j.read = read;
    j.saved = saved;
    const outcome done = write_record(j);
    if (failed(done)) {
        j = before;
    }
    return done;
}

} // namespace

outcome journal_release(journal &j, off_t written, off_t read) {
    if (!j.kept) {
        return success;
    }
    const outcome begun = started(j);
    if (failed(begun) || !j.kept) {
        return begun;
    }
    return record(j, written, read, 0);
}

outcome journal_save(journal &j, off_t written, off_t read, std::span<const saved_piece> pieces) {
    off_t count = 0;
    for (const saved_piece &piece : pieces) {
        count += static_cast<off_t>(piece.size);
    }
    if (!j.kept) {
        return success;
    }
    // The mark first; the record it starts with releases nothing new.
    const outcome begun = started(j);
    if (failed(begun) || !j.kept) {
        return begun;
    }
    // The record knows how far the file may reach before the copy makes it so.
    if (saved_at(j.length) + count > j.extent) {
        j.extent = saved_at(j.length) + count;
        const outcome recorded = write_record(j);
        if (failed(recorded)) {
            return recorded;
        }
    }
    off_t at = saved_at(j.length);
    for (const saved_piece &piece : pieces) {
        const outcome copied = pwrite_whole(j.fd, piece.bytes, piece.size, at);
        if (failed(copied)) {
            return copied;
        }
        at += static_cast<off_t>(piece.size);
    }
    return record(j, written, read, count);
}

outcome journal_settle(journal &j, char *buffer) {
    if (!j.started || j.saved == 0) {
        return success;
    }
    const auto saved = static_cast<std::size_t>(j.saved);
    outcome done = pread_whole(j.fd, buffer, saved, saved_at(j.length));
    if (failed(done)) {
        return done;
    }
    const std::size_t kept = copy_without_vowels(buffer, saved, buffer);
    done = pwrite_whole(j.fd, buffer, kept, j.written);
    if (failed(done)) {
        return done;
    }
    return journal_release(j, j.written + static_cast<off_t>(kept), j.read + j.saved);
}

outcome journal_finish(journal &j, off_t written) {
    if (!j.started) {
        return success;
    }
    j.written = written;
    j.read = j.length;
    j.saved = 0;
    return write_record(j);
}

outcome journal_close(journal &j) {
    if (!j.started) {
        return success;
    }
    if (fremovexattr(j.fd, record_name) != 0 && errno != ENODATA) {
        return failure_of("removing the rewrite's record");
    }
    j.started = false;
    return success;
}

} // namespace quartet::letters
