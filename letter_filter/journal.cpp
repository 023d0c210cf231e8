#include "journal.h"

#include "vowel_filter.h"
#include "whole_io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

namespace quartet::letters {

namespace {

constexpr const char *record_name = "user.consonly";
// The record's form, then W, R, L, S, the mark, E and A, each 8 bytes,
// lowest byte first: 64 bytes, the most that lies in an ext4 inode of 256
// bytes beside the attribute's name, so that writing it needs no block of its
// own. A record of any other form or size is refused.
constexpr std::array<unsigned char, 8> record_form = {'c', 'o', 'n', 's', 'o', 'n', 'l', '2'};
constexpr std::size_t record_size = 64;
constexpr off_t mark_size = journal_mark_size;
// Where the file system keeps no user attributes, the record lies in the file
// itself, in two slots just past the mark, which take turns: form 3, then the
// record's count, which tells the newer slot, and a check sum of both, which
// tells a slot whose write was cut short.
constexpr std::array<unsigned char, 8> in_file_form = {'c', 'o', 'n', 's', 'o', 'n', 'l', '3'};
constexpr std::size_t slot_size = record_size + 16;
constexpr off_t slots_size = 2 * static_cast<off_t>(slot_size);
// The mark and the slots lie inside one sector, which no disk writes in part.
constexpr off_t sector_size = 512;
// The most any offset of a record may be: far past any file, and far enough
// from the largest offset that no sum of two fields overflows.
constexpr off_t largest_field = std::numeric_limits<off_t>::max() / 4;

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

std::array<unsigned char, record_size> record_bytes(const journal &j) {
    std::array<unsigned char, record_size> value{};
    const auto &form = j.in_file ? in_file_form : record_form;
    std::copy(form.begin(), form.end(), value.begin());
    put(&value[8], static_cast<std::uint64_t>(j.written));
    put(&value[16], static_cast<std::uint64_t>(j.read));
    put(&value[24], static_cast<std::uint64_t>(j.length));
    put(&value[32], static_cast<std::uint64_t>(j.saved));
    put(&value[40], j.mark);
    put(&value[48], static_cast<std::uint64_t>(j.extent));
    put(&value[56], static_cast<std::uint64_t>(j.appended_end));
    return value;
}

// FNV-1a, which any change of a byte, or a write cut short, changes.
std::uint64_t check_sum(const unsigned char *bytes, std::size_t size) {
    std::uint64_t sum = 0xcbf29ce484222325;
    for (std::size_t i = 0; i < size; ++i) {
        sum = (sum ^ bytes[i]) * 0x100000001b3;
    }
    return sum;
}

using slot = std::array<unsigned char, slot_size>;

slot slot_of(const journal &j, std::uint64_t count) {
    slot bytes{};
    const auto value = record_bytes(j);
    std::copy(value.begin(), value.end(), bytes.begin());
    put(&bytes[record_size], count);
    put(&bytes[record_size + 8], check_sum(bytes.data(), record_size + 8));
    return bytes;
}

// Where the slot of the record numbered count lies.
off_t slot_offset(const journal &j, std::uint64_t count) {
    return mark_offset(j) + mark_size + static_cast<off_t>(count % 2 * slot_size);
}

// Each record written holds together: checked where the build asks for it.
void expect_holds(const journal &j) {
#if defined(QUARTET_CHECK_STATES)
    if (!record_holds(j)) {
        std::abort();
    }
#else
    (void)j;
#endif
}

outcome write_record(journal &j) {
    expect_holds(j);
    const outcome uncut = check_not_cut(j);
    if (failed(uncut)) {
        return uncut;
    }
    if (j.in_file) {
        // Into the slot that does not hold the record before, which a write
        // cut short leaves whole.
        const std::uint64_t count = j.records + 1;
        const slot bytes = slot_of(j, count);
        const outcome done = pwrite_whole(j.fd, reinterpret_cast<const char *>(bytes.data()),
                                          bytes.size(), slot_offset(j, count));
        if (failed(done)) {
            return {"recording the rewrite", done.error};
        }
        j.records = count;
        return success;
    }
    const auto value = record_bytes(j);
    if (fsetxattr(j.fd, record_name, value.data(), value.size(), 0) != 0) {
        return failure_of("recording the rewrite");
    }
    return success;
}

// Step 3: the record, once every byte it relies on is durable, and durable
// itself before any write that it lets land.
outcome commit_record(journal &j) {
    outcome done = flush_bytes(j.fd);
    if (!failed(done)) {
        done = write_record(j);
    }
    return failed(done) ? done : flush_file(j.fd);
}

off_t round_up(off_t offset, off_t boundary) {
    return (offset + boundary - 1) / boundary * boundary;
}

// Where the first place for saved bytes begins: past the mark and the bytes
// appended before the first save, on a boundary of 64 KiB, a whole number of
// pages on any machine. A copy into the page cache that starts within a page
// runs several times slower on large folios.
off_t first_place(const journal &j) {
    return round_up(std::max(after_mark(j), j.appended_end), off_t{1} << 16);
}

// Whether the extent holds a second place, journal_most_saved bytes past the
// first: a save lands in the place that the last one does not hold, so that
// the record can go from one to the next in one step.
bool two_places(const journal &j) {
    return j.extent > first_place(j) + journal_most_saved;
}

// The place of the bytes of a save from the text's offset read on: the two
// places take turns with each journal_most_saved bytes of the text.
off_t place_of_save(const journal &j, off_t read) {
    const bool second = read < j.length && two_places(j) && read / journal_most_saved % 2 == 1;
    return first_place(j) + (second ? journal_most_saved : 0);
}

// Whether a finish has moved every byte appended up to the extent behind the
// kept ones already: its record then says so with A = E, which no save
// leaves, as every save lies past A.
bool appended_moved(const journal &j) {
    return j.appended_end != 0 && j.appended_end == j.extent;
}

// Where the saved bytes lie.
off_t saved_at(const journal &j) {
    return place_of_save(j, j.read);
}

std::int64_t nanoseconds_now() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// A flush that returns sooner than this reached no disk: a disk's flush of a
// new block takes a hundred microseconds and more, while copying one window
// within the page cache takes about twenty-five.
constexpr std::int64_t free_flush_nanoseconds = 20000;

std::array<unsigned char, mark_size> mark_bytes(std::uint64_t mark) {
    std::array<unsigned char, mark_size> bytes{};
    put(bytes.data(), mark);
    return bytes;
}

outcome write_mark(const journal &j) {
    const outcome uncut = check_not_cut(j);
    if (failed(uncut)) {
        return uncut;
    }
    const auto bytes = mark_bytes(j.mark);
    return pwrite_whole(j.fd, reinterpret_cast<const char *>(bytes.data()), bytes.size(),
                        mark_offset(j));
}

// Where the record lies in the file, its mark and both slots, the first
// holding the record numbered 0, are written in one write inside one sector.
outcome write_marked_slots(journal &j) {
    expect_holds(j);
    const outcome uncut = check_not_cut(j);
    if (failed(uncut)) {
        return uncut;
    }
    std::array<unsigned char, mark_size + slots_size> bytes{};
    const auto mark = mark_bytes(j.mark);
    std::copy(mark.begin(), mark.end(), bytes.begin());
    const slot first = slot_of(j, 0);
    std::copy(first.begin(), first.end(), bytes.begin() + mark_size);
    const outcome done = pwrite_whole(j.fd, reinterpret_cast<const char *>(bytes.data()),
                                      bytes.size(), mark_offset(j));
    j.records = 0;
    if (failed(done)) {
        return {"recording the rewrite", done.error};
    }
    j.least_size = std::max(j.least_size, after_mark(j));
    return success;
}

// Where the record lies in the file, the slots of the first record, the
// first slot holding the record numbered 0, written past the mark's place.
outcome write_first_slots(journal &j) {
    std::array<unsigned char, slots_size> bytes{};
    const slot first = slot_of(j, 0);
    std::copy(first.begin(), first.end(), bytes.begin());
    const outcome done = pwrite_whole(j.fd, reinterpret_cast<const char *>(bytes.data()),
                                      bytes.size(), slot_offset(j, 0));
    j.records = 0;
    if (failed(done)) {
        return {"recording the rewrite", done.error};
    }
    j.least_size = std::max(j.least_size, after_mark(j));
    return success;
}

// Step 1's bytes past the text, [L, after_mark): zeros up to the mark, then
// the mark; or, where the record lies in the file, zeros in the mark's place
// (it is written once the slots are durable), then the slots, the first
// holding the record numbered 0. Where they lie in the sector the text ends
// in, they are appended in one write, which no disk writes in part, so that
// bytes another process appends meanwhile neither overwrite them nor are
// overwritten: where such bytes came first, the run takes its own back, where
// nothing came after them, removes the record, and tells of the change, the
// file the text and those bytes. Where the mark begins a sector of its own,
// a write of the zeros before it could reach the disk without it, so the
// mark, or the slots, are written where they lie, past a hole, as the text's
// end was when last seen.
outcome append_past_the_text(journal &j) {
    const outcome uncut = check_not_cut(j);
    if (failed(uncut)) {
        return uncut;
    }
    if (j.length / sector_size != mark_offset(j) / sector_size) {
        if (j.in_file) {
            return write_first_slots(j);
        }
        const outcome marked = write_mark(j);
        if (!failed(marked)) {
            j.least_size = std::max(j.least_size, after_mark(j));
        }
        return marked;
    }
    std::array<unsigned char, sector_size + mark_size + slots_size> bytes{};
    const auto mark_at = static_cast<std::size_t>(mark_offset(j) - j.length);
    const auto size = static_cast<std::size_t>(after_mark(j) - j.length);
    if (j.in_file) {
        const slot first = slot_of(j, 0);
        std::copy(first.begin(), first.end(), bytes.begin() + mark_at + mark_size);
        j.records = 0;
    } else {
        const auto mark = mark_bytes(j.mark);
        std::copy(mark.begin(), mark.end(), bytes.begin() + mark_at);
    }
    off_t landed = j.length;
    const outcome done =
        append_whole(j.fd, reinterpret_cast<const char *>(bytes.data()), size, j.length, landed);
    if (landed != j.length) {
        // Where still more came after them, the record stays, and the next
        // run refuses the file, its mark not where the record puts it.
        struct stat status {};
        const bool last = fstat(j.fd, &status) == 0 && status.st_size > landed &&
                          status.st_size <= landed + static_cast<off_t>(size);
        if (last && ftruncate(j.fd, landed) != 0) {
            return failure_of("cutting file");
        }
        if (last && !j.in_file) {
            (void)fremovexattr(j.fd, record_name);
        }
        return {"reading file", file_changed};
    }
    if (failed(done)) {
        return j.in_file ? outcome{"recording the rewrite", done.error} : done;
    }
    j.least_size = std::max(j.least_size, after_mark(j));
    return success;
}

// Where a rewrite that has done nothing yet cannot go on guarded: cuts away
// what its record and mark wrote past the text, then removes the record, if
// it was written, in that order, so that a crash between the two leaves the
// record of nothing done over the text alone, which the next run removes.
outcome drop_started_record(journal &j) {
    struct stat status {};
    if (fstat(j.fd, &status) != 0 ||
        (status.st_size > j.length && ftruncate(j.fd, j.length) != 0)) {
        return failure_of("cutting file");
    }
    if (!j.in_file) {
        (void)fremovexattr(j.fd, record_name);
    }
    j.extent = j.length;
    j.least_size = j.length;
    j.appended_end = 0;
    j.on_file = false;
    return success;
}

// Step 1: the first record, which says that nothing is done, then the mark.
// Where either finds no room, or the file system keeps no user attributes
// nor lets the record lie in the file, the rewrite goes on unguarded; the
// bytes written past the text are cut at once, as a later run would take
// them for the text's. But a file with holes left is refused for want of
// room before its first write back: unguarded, it could run out of room
// halfway as the holes fill.
outcome begin_record(journal &j) {
    // Never 0: in the file, a mark of zeros is one not written yet.
    std::uint64_t mark = 0;
    while (mark == 0) {
        if (getrandom(&mark, sizeof mark, 0) != static_cast<ssize_t>(sizeof mark) &&
            errno != EINTR) {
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
    nothing_done.extent = after_mark(j);
    // In the file, the record is durable before the mark: a file with the
    // mark then always has the record, and one with the record alone is cut
    // back to its text by the next run.
    outcome done = j.in_file ? success : write_record(nothing_done);
    if (!failed(done)) {
        done = append_past_the_text(nothing_done);
    }
    j.extent = nothing_done.extent;
    j.least_size = nothing_done.least_size;
    j.records = nothing_done.records;
    if (failed(done) && done.error == file_changed) {
        return done;
    }
    if (!failed(done) && j.in_file) {
        done = flush_bytes(j.fd);
        if (!failed(done)) {
            done = write_mark(j);
        }
    }
    // The mark is durable before any write past it, which the disk could
    // otherwise take first, leaving the file long and the mark a hole.
    if (!failed(done)) {
        const std::int64_t flush_start = nanoseconds_now();
        done = flush_bytes(j.fd);
        j.flushes_cost_nothing = nanoseconds_now() - flush_start < free_flush_nanoseconds;
    }
    if (failed(done) && (for_want_of_room(done) || attributes_unsupported(done.error))) {
        const outcome dropped = drop_started_record(j);
        if (failed(dropped)) {
            return dropped;
        }
        if (j.holes_left && for_want_of_room(done)) {
            return {"reserving file space", done.error};
        }
        j.keeps_records = false;
        return success;
    }
    if (failed(done)) {
        note_extent(j);
    } else {
        j.least_size = std::max(j.least_size, j.extent);
    }
    j.on_file = !failed(done);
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

// Whether bytes hold a whole slot: of the form kept in the file, its check
// sum that of what it holds.
bool whole_slot(const unsigned char *bytes) {
    return std::equal(in_file_form.begin(), in_file_form.end(), bytes) &&
           get(bytes + record_size + 8) == check_sum(bytes, record_size + 8);
}

// Reads the slots of a record kept in the file, one of which was found whole
// at `at`: they count only where the text's length that they hold puts them.
// Leaves the newer whole one's record in value, or size 0.
outcome read_slots(int fd, off_t size, off_t at, std::span<unsigned char, record_size + 1> value,
                   std::size_t &size_read, std::uint64_t &count) {
    size_read = 0;
    std::array<unsigned char, 2 * slot_size> both{};
    const outcome first = pread_whole(fd, reinterpret_cast<char *>(both.data()), slot_size, at);
    if (failed(first) || !whole_slot(both.data())) {
        return first;
    }
    journal placed;
    const std::uint64_t length = get(&both[24]);
    if (length > static_cast<std::uint64_t>(largest_field)) {
        return success;
    }
    placed.length = static_cast<off_t>(length);
    placed.in_file = true;
    if (at != slot_offset(placed, get(&both[record_size]))) {
        return success;
    }
    const off_t slots_at = slot_offset(placed, 0);
    const bool both_there = slots_at + slots_size <= size;
    const outcome read = pread_whole(fd, reinterpret_cast<char *>(both.data()),
                                     both_there ? both.size() : slot_size, slots_at);
    if (failed(read)) {
        return read;
    }
    const unsigned char *newer = nullptr;
    for (std::size_t i = 0; i < (both_there ? 2 : 1); ++i) {
        const unsigned char *candidate = &both[i * slot_size];
        if (whole_slot(candidate) && get(&candidate[24]) == length &&
            get(&candidate[record_size]) % 2 == i &&
            (newer == nullptr || get(&candidate[record_size]) > get(&newer[record_size]))) {
            newer = candidate;
        }
    }
    if (newer != nullptr) {
        std::copy(newer, newer + record_size, value.begin());
        size_read = record_size;
        count = get(&newer[record_size]);
    }
    return success;
}

std::uint64_t word_at(std::span<const char> words, std::size_t at) {
    std::uint64_t value = 0;
    std::memcpy(&value, &words[at], sizeof value);
    return value;
}

// Where in words, a whole number of them, the last that holds the form kept
// in the file lies; words.size() where none does.
std::size_t last_form_word(std::span<const char> words) {
    std::uint64_t form = 0;
    std::memcpy(&form, in_file_form.data(), sizeof form);
    constexpr std::size_t word = sizeof form;
    // Eight words at a time, as the form is rare: the compiler compares them
    // at once, where the processor has vectors.
    constexpr std::size_t block = 8 * word;
    std::size_t end = words.size();
    for (; end % block != 0; end -= word) {
        if (word_at(words, end - word) == form) {
            return end - word;
        }
    }
    for (; end > 0; end -= block) {
        bool any = false;
        for (std::size_t at = end - block; at < end; at += word) {
            any |= word_at(words, at) == form;
        }
        if (any) {
            for (std::size_t at = end - word;; at -= word) {
                if (word_at(words, at) == form) {
                    return at;
                }
            }
        }
    }
    return words.size();
}

// Finds a record kept in the file, reading through buffer. Its slots lie
// just past the mark, and another process may have appended bytes past them
// since the run that left them, so the file is searched from its end back,
// where each slot begins on a multiple of 8.
outcome find_slots(int fd, off_t size, std::span<char> buffer,
                   std::span<unsigned char, record_size + 1> value, std::size_t &size_read,
                   std::uint64_t &count) {
    size_read = 0;
    if (size < static_cast<off_t>(slot_size)) {
        return success;
    }
    // A quarter MiB at a time: the whole buffer, 2 MiB, measured 15 % slower,
    // as the kernel's copy then leaves the processor's cache before the
    // search reads it.
    const auto chunk = static_cast<off_t>(std::min(buffer.size(), std::size_t{256} << 10) / 8 * 8);
    if (chunk == 0) {
        return {"allocating memory", ENOMEM};
    }
    for (off_t end = (size - static_cast<off_t>(slot_size)) / 8 * 8 + 8; end > 0;) {
        const off_t start = std::max(off_t{0}, end - chunk);
        const auto length = static_cast<std::size_t>(end - start);
        const outcome read = pread_whole(fd, buffer.data(), length, start);
        if (failed(read)) {
            return read;
        }
        for (std::size_t within = length; within > 0;) {
            const std::size_t at = last_form_word(buffer.first(within));
            if (at == within) {
                break;
            }
            within = at;
            // Text that merely holds the form, however often, costs no read.
            if (at + slot_size <= length &&
                !whole_slot(reinterpret_cast<const unsigned char *>(buffer.data() + at))) {
                continue;
            }
            const outcome slots =
                read_slots(fd, size, start + static_cast<off_t>(at), value, size_read, count);
            if (failed(slots) || size_read > 0) {
                return slots;
            }
        }
        end = start;
    }
    return success;
}

// Cuts away the slots of a record kept in the file that was never followed by
// its mark: the file is its text again, with nothing done.
outcome cut_back_to_text(own_file &file, journal &j) {
    const off_t length = j.length;
    if (ftruncate(file.fd, length) != 0) {
        return failure_of("cutting file");
    }
    if (fstat(file.fd, &file.at_start) != 0) {
        return failure_of("checking file");
    }
    j = journal{};
    j.fd = file.fd;
    j.in_file = true;
    j.length = length;
    j.extent = length;
    j.least_size = length;
    return success;
}

// After a flush that failed, Linux may have dropped the pages that failed to
// reach the disk and marked them clean, still holding their bytes: the next
// flush would then not write them, and a record that relies on them would be
// left with no mark, or no saved bytes, on the disk. So a run that goes on
// from a record writes them again first, as they are: the mark, with the
// slots where the record lies in the file, and the saved bytes.
outcome write_again_what_it_relies_on(const journal &j, std::span<char> buffer) {
    if (buffer.empty()) {
        return {"allocating memory", ENOMEM};
    }
    const off_t mark = mark_offset(j);
    const outcome done = copy_through(j.fd, mark, after_mark(j) - mark, mark, buffer);
    return failed(done) || j.saved == 0
               ? done
               : copy_through(j.fd, saved_at(j), j.saved, saved_at(j), buffer);
}

} // namespace

outcome open_journal(own_file &file, journal &j, std::span<char> buffer) {
    j = journal{};
    j.fd = file.fd;
    j.length = length_of(file);
    j.extent = j.length;
    j.least_size = j.length;
    std::array<unsigned char, record_size + 1> value{};
    std::size_t size_read = 0;
    const ssize_t got = fgetxattr(file.fd, record_name, value.data(), value.size());
    if (got >= 0) {
        size_read = static_cast<std::size_t>(got);
    } else if (errno == ENODATA) {
        return success;
    } else if (attributes_unsupported(errno)) {
        j.in_file = true;
        const outcome found = find_slots(file.fd, j.length, buffer, value, size_read, j.records);
        if (failed(found) || size_read == 0) {
            return found;
        }
    } else {
        return errno == ERANGE ? mismatch() : failure_of("reading the rewrite's record");
    }
    const auto &expected_form = j.in_file ? in_file_form : record_form;
    const bool form = size_read == record_size &&
                      std::equal(expected_form.begin(), expected_form.end(), value.begin());
    if (!form) {
        return mismatch();
    }
    // W, R, L, S, E and A; the mark, between S and E, is any 64 bits.
    std::array<off_t, 6> fields{};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::uint64_t raw = get(&value[i < 4 ? 8 * (i + 1) : 8 * (i + 2)]);
        if (raw > static_cast<std::uint64_t>(largest_field)) {
            return mismatch();
        }
        fields[i] = static_cast<off_t>(raw);
    }
    const auto [written, read, length, saved, extent, appended_end] = fields;
    // A record removed leaves the journal of a new rewrite of the file.
    const journal afresh = j;
    j.length = length;
    j.written = written;
    j.read = read;
    j.saved = saved;
    j.mark = get(&value[40]);
    j.extent = extent;
    j.appended_end = appended_end;
    j.on_file = true;
    if (!record_holds(j)) {
        return mismatch();
    }
    const off_t size = length_of(file);
    const off_t past_mark = after_mark(j);
    const rewrite_state state = state_of(j, size);
    // Recovery, state by state: what the next run does with each.
    switch (state) {
    case rewrite_state::none:
        return success;
    case rewrite_state::cut:
        // Cut to nothing, the file needs no echo: the record goes at once.
        // A record in the file went with the cut, so this is an attribute's.
        if (written == 0) {
            j = afresh;
            return drop_record(file);
        }
        j.least_size = size;
        return flush_file(file.fd);
    case rewrite_state::started:
    case rewrite_state::growing:
        // Cut short before its mark, or cut back to the text where no save
        // found room: nothing was written, the file is its text.
        if (written == 0 && read == 0 && size == length) {
            j = afresh;
            return drop_record(file);
        }
        break;
    case rewrite_state::writing_back:
    case rewrite_state::saved:
    case rewrite_state::finished:
    case rewrite_state::staged:
    case rewrite_state::moved:
        break;
    }
    // Every other state relies on the mark, and on the file reaching past it
    // and past the saved bytes.
    const off_t least = saved > 0 ? saved_at(j) + saved : past_mark;
    if (size < least) {
        return mismatch();
    }
    std::array<unsigned char, mark_size> found{};
    const outcome marked =
        pread_whole(file.fd, reinterpret_cast<char *>(found.data()), found.size(), mark_offset(j));
    if (failed(marked)) {
        return marked;
    }
    if (found != mark_bytes(j.mark)) {
        // In the file, the first record without its mark: cut short before
        // the mark, the run wrote nothing past the text but the record.
        if (j.in_file && state == rewrite_state::started && found == mark_bytes(0) &&
            written == 0 && read == 0 && extent == past_mark && size == past_mark) {
            return cut_back_to_text(file, j);
        }
        return mismatch();
    }
    // Killed after its first save's extent was recorded, before the file was
    // grown to it: nothing relies on the saves yet, and what lies past the
    // mark was appended, to be kept as it is by the next first save. Bytes
    // past the extent in any other state came after the run that was cut
    // short, and are kept as bytes appended during a rewrite are.
    if (state == rewrite_state::growing) {
        j.appended_end = 0;
        j.extent = past_mark;
    }
    // The run cut short may have left the record, or bytes it relies on, not
    // yet on the disk: durable before any write that the record lets land.
    const outcome rewritten = write_again_what_it_relies_on(j, buffer);
    if (failed(rewritten)) {
        return rewritten;
    }
    // Those writes moved the file's times: the run's own, as a removal is.
    if (fstat(file.fd, &file.at_start) != 0) {
        return failure_of("checking file");
    }
    return flush_file(file.fd);
}

rewrite_state state_of(const journal &j, off_t size) {
    if (!j.on_file) {
        return rewrite_state::none;
    }
    if (j.read < j.length) {
        if (j.saved > 0) {
            return rewrite_state::saved;
        }
        if (j.appended_end == 0) {
            return rewrite_state::started;
        }
        return size < j.extent ? rewrite_state::growing : rewrite_state::writing_back;
    }
    if (j.saved > 0) {
        return rewrite_state::staged;
    }
    if (size == j.written) {
        return rewrite_state::cut;
    }
    return appended_moved(j) ? rewrite_state::moved : rewrite_state::finished;
}

bool record_holds(const journal &j) {
    // With all of the text read, W may pass L, as far as the mark, where the
    // finish moved appended bytes behind the kept ones.
    if ((j.read < j.length && j.written > j.read) || j.read > j.length ||
        j.saved > journal_most_saved ||
        (j.read < j.length && j.saved > j.length - j.read) ||
        (j.saved > 0 && j.appended_end == 0)) {
        return false;
    }
    const off_t past_mark = after_mark(j);
    if (j.appended_end != 0 && (j.appended_end < past_mark || j.appended_end > j.extent)) {
        return false;
    }
    const off_t least = j.saved > 0 ? saved_at(j) + j.saved : past_mark;
    return j.extent >= least && (j.read < j.length || j.written + j.saved <= mark_offset(j));
}

outcome check_not_cut(const journal &j) {
    struct stat status {};
    if (fstat(j.fd, &status) != 0) {
        return failure_of("checking file");
    }
    return status.st_size < j.least_size ? outcome{"reading file", file_changed} : success;
}

bool appended_staged(const journal &j) {
    return j.saved > 0 && j.read == j.length;
}

off_t text_length(const journal &j) {
    return j.written + (j.length - j.read) + (appended_staged(j) ? j.saved : 0);
}

off_t mark_offset(const journal &j) {
    const off_t mark = round_up(j.length, mark_size);
    // In the file, the mark and the slots lie in one sector.
    return j.in_file && mark % sector_size + mark_size + slots_size > sector_size
               ? round_up(mark, sector_size)
               : mark;
}

off_t after_mark(const journal &j) {
    return mark_offset(j) + mark_size + (j.in_file ? slots_size : 0);
}

outcome echo_text(const journal &j, int out, std::span<char> buffer) {
    if (!j.on_file) {
        return copy_file_out(j.fd, 0, j.length, out, buffer);
    }
    outcome done = copy_file_out(j.fd, 0, j.written, out, buffer);
    if (!failed(done)) {
        done = copy_file_out(j.fd, saved_at(j), j.saved, out, buffer);
    }
    if (!failed(done) && !appended_staged(j)) {
        done = copy_file_out(j.fd, j.read + j.saved, j.length - j.read - j.saved, out, buffer);
    }
    return done;
}

off_t write_back_limit(const journal &j) {
    return j.keeps_records ? j.read + j.saved : std::numeric_limits<off_t>::max();
}

off_t room_for_saves(const journal &j, off_t read) {
    return j.appended_end == 0 ? journal_most_saved
                               : std::min(journal_most_saved, j.extent - place_of_save(j, read));
}

bool may_save_at(const journal &j, off_t read) {
    return j.saved == 0 ||
           (read >= j.read + j.saved && place_of_save(j, read) != place_of_save(j, j.read));
}

outcome start_record(journal &j) {
    return j.on_file || !j.keeps_records ? success : begin_record(j);
}

namespace {

// Records W, R and S, or leaves the journal as it was when that fails.
outcome record(journal &j, off_t written, off_t read, off_t saved) {
    const journal before = j;
    j.written = written;
    j.read = read;
    j.saved = saved;
    const outcome done = commit_record(j);
    if (failed(done)) {
        j = before;
    }
    return done;
}

} // namespace

outcome record_progress(journal &j, off_t written, off_t read) {
    const outcome started = start_record(j);
    if (failed(started) || !j.keeps_records) {
        return started;
    }
    return record(j, written, read, 0);
}

outcome journal_save(journal &j, off_t written, off_t read, off_t count, off_t reserved) {
    // The mark first; the record it starts with releases nothing new.
    const outcome started = start_record(j);
    if (failed(started) || !j.keeps_records) {
        return started;
    }
    // Step 2. The first save lies past whatever was appended since the mark,
    // and the record knows how far the file may reach before the copy makes
    // it so; a later save never reaches further, so that bytes appended after
    // the first stay past the extent.
    const journal before = j;
    const bool first = j.appended_end == 0;
    if (first) {
        struct stat status {};
        if (fstat(j.fd, &status) != 0) {
            return failure_of("checking file");
        }
        if (status.st_size < j.extent) {
            return {"reading file", file_changed};
        }
        j.appended_end = status.st_size;
    }
    // The first save reserves room for the largest that may follow, and
    // where the text goes on past that, for as many again in a second place:
    // a whole save's room there too, as the first save itself may land there.
    const auto reach_of = [&](const journal &with) {
        if (first && reserved == journal_most_saved && with.length - read > journal_most_saved) {
            return first_place(with) + 2 * journal_most_saved;
        }
        return place_of_save(with, read) + std::max(count, first ? reserved : 0);
    };
    if (j.extent < reach_of(j)) {
        outcome raised = success;
        // Bytes appended while that record was written, or flushed, lie past
        // A and short of the extent, where nothing would keep them: A is
        // raised past them and the record written again, a few rounds at most.
        constexpr int most_rounds = 8;
        for (int round = 1;; ++round) {
            j.extent = std::max(j.extent, reach_of(j));
            raised = write_record(j);
            // Kept in the file, the record is a write like any other, which
            // the disk may take after the growth unless it is flushed first.
            if (!failed(raised) && j.in_file) {
                raised = flush_bytes(j.fd);
            }
            struct stat now {};
            if (!failed(raised) && fstat(j.fd, &now) != 0) {
                raised = failure_of("checking file");
            }
            if (failed(raised) || !first || now.st_size <= j.appended_end ||
                round == most_rounds) {
                break;
            }
            j.appended_end = now.st_size;
        }
        if (!failed(raised)) {
            raised = check_not_cut(j);
        }
        // The file reaches the extent at once, so that what another process
        // appends from here on lies past it. Where it cannot (a limit on the
        // file's size), the record goes back as it was, for a smaller try.
        if (!failed(raised) && ftruncate(j.fd, j.extent) != 0) {
            raised = failure_of("writing file");
            j = before;
            const outcome restored = write_record(j);
            raised = failed(restored) ? restored : raised;
        }
        if (failed(raised)) {
            return raised;
        }
        j.least_size = std::max(j.least_size, j.extent);
    }
    const outcome uncut = check_not_cut(j);
    if (failed(uncut)) {
        return uncut;
    }
    const outcome copied = copy_within_file(j.fd, read, count, place_of_save(j, read));
    return failed(copied) ? copied : record(j, written, read, count);
}

outcome stop_without_room(journal &j, const outcome &why) {
    struct stat status {};
    const bool nothing_done = j.on_file && j.written == 0 && j.read == 0 && j.saved == 0;
    // Bytes that another process appended past the mark are kept by the
    // next run, which the record tells of them.
    const bool nothing_appended =
        fstat(j.fd, &status) == 0 && status.st_size <= j.extent &&
        (j.appended_end == 0 || j.appended_end <= after_mark(j));
    if (!nothing_done || !nothing_appended) {
        return why;
    }
    const outcome dropped = drop_started_record(j);
    return failed(dropped) ? dropped : why;
}

outcome write_back_saved(journal &j, std::span<char> buffer) {
    if (!j.on_file || j.saved == 0) {
        return success;
    }
    const outcome uncut = check_not_cut(j);
    if (failed(uncut)) {
        return uncut;
    }
    // Each piece's kept bytes land before the saved bytes' place in the
    // text, so pieces of any size may go back one after another.
    off_t written = j.written;
    for (off_t at = 0; at < j.saved;) {
        const auto piece =
            static_cast<std::size_t>(std::min(j.saved - at, static_cast<off_t>(buffer.size())));
        outcome done = pread_whole(j.fd, buffer.data(), piece, saved_at(j) + at);
        const std::size_t kept =
            failed(done) ? 0 : copy_without_vowels(buffer.data(), piece, buffer.data());
        if (!failed(done)) {
            done = pwrite_whole(j.fd, buffer.data(), kept, written);
        }
        if (failed(done)) {
            return done;
        }
        at += static_cast<off_t>(piece);
        written += static_cast<off_t>(kept);
    }
    return record_progress(j, written, j.read + j.saved);
}

outcome journal_finish(journal &j, off_t written) {
    if (!j.on_file) {
        // Unguarded, the bytes are flushed all the same before the cut drops
        // what lies after them.
        return flush_bytes(j.fd);
    }
    j.written = written;
    j.read = j.length;
    j.saved = 0;
    // The kept bytes durable first; the record itself needs no flush before
    // the cut, as the attribute's changes and the cut reach the disk in order,
    // and a record in the file lies past the cut: a crash that keeps the cut
    // and not the record leaves the file as the run ends it.
    const outcome flushed = flush_bytes(j.fd);
    return failed(flushed) ? flushed : write_record(j);
}

outcome journal_close(journal &j) {
    const outcome cut = flush_file(j.fd);
    if (failed(cut) || !j.on_file) {
        return cut;
    }
    // A record kept in the file went with the cut.
    if (!j.in_file && fremovexattr(j.fd, record_name) != 0 && errno != ENODATA) {
        return failure_of("removing the rewrite's record");
    }
    j.on_file = false;
    return success;
}

namespace {

// Where the bytes that another process appended before the first save end;
// from there to the extent, the record relies on no byte.
off_t appended_before_saves_end(const journal &j) {
    return appended_moved(j) ? after_mark(j) : std::max(j.appended_end, after_mark(j));
}

// Where the mark moves on (step 7): written at its new place with the record
// that names it, once every byte they rely on is durable, and both durable
// before any write that they let land. In the file, the mark and the first
// slot go in one write: a file with the mark holds its record.
outcome record_with_new_mark(journal &j) {
    outcome done = flush_bytes(j.fd);
    if (!failed(done) && j.in_file) {
        done = write_marked_slots(j);
    } else if (!failed(done)) {
        done = write_mark(j);
        if (!failed(done)) {
            done = flush_bytes(j.fd);
        }
        if (!failed(done)) {
            done = write_record(j);
        }
    }
    return failed(done) ? done : flush_file(j.fd);
}

// The record of count appended bytes staged, to land at end as they are: its
// text, all of it read, is long enough that its mark lies past where they
// land and in what the record before leaves free, from the end of the bytes
// appended before the first save on; the staged bytes lie past the mark, as
// saved bytes do. size is the file's size, whose bytes past the extent are
// those staged last.
journal staging_record(const journal &j, off_t end, off_t count, off_t size) {
    journal staged = j;
    staged.length = std::max(appended_before_saves_end(j), end + count);
    staged.read = staged.length;
    staged.written = end;
    staged.saved = count;
    staged.appended_end = after_mark(staged);
    staged.extent = std::max(j.extent, size);
    return staged;
}

// Step 7, staged: the appended bytes land at W, and the record says that the
// file stands for its first W + S bytes, every byte appended up to its extent
// moved.
outcome place_staged(journal &j, off_t &end, std::span<char> buffer) {
    const outcome placed = copy_through(j.fd, saved_at(j), j.saved, j.written, buffer);
    if (failed(placed)) {
        return placed;
    }
    end = j.written + j.saved;
    j.appended_end = j.extent;
    return journal_finish(j, end);
}

// Step 7, where the bytes moved behind the kept ones reach the mark and
// could not be staged: the record then names a text of the moved bytes' end
// as its length, all of it read, so that its mark, written anew, and its
// slots lie past them, where nothing is left but what the cut drops. Nothing
// remains to move from where the mark lay: A = E.
outcome record_moved_past_mark(journal &j, off_t end) {
    j.written = end;
    j.length = end;
    j.read = end;
    j.saved = 0;
    j.extent = std::max(j.extent, after_mark(j));
    j.appended_end = j.extent;
    return record_with_new_mark(j);
}

// Step 7, for bytes that another process appended: those between the mark
// and the first save, then those past the extent, moved down to end as they
// came, once the finish's record is durable, as they land on what the record
// before stood for; then recorded as moved (A = E), so that a later run does
// not move them again. Where they would reach the mark, they are staged
// first, if the room the record leaves free holds them: copied there, past a
// new mark, and recorded, so that the moves land on nothing a later run
// needs. Leaves end where the bytes moved end.
outcome move_appended_down(const own_file &file, journal &j, off_t &end, std::span<char> buffer) {
    const off_t past_mark = after_mark(j);
    struct stat now {};
    if (fstat(file.fd, &now) != 0) {
        return failure_of("checking file");
    }
    if (now.st_size < j.least_size) {
        return {"reading file", file_changed};
    }
    const off_t before_saves = appended_before_saves_end(j) - past_mark;
    const off_t past_extent = std::max(off_t{0}, now.st_size - j.extent);
    const off_t count = before_saves + past_extent;
    if (count == 0) {
        return success;
    }
    // Unguarded, there is no mark to stage past, and no record to keep.
    journal staged = staging_record(j, end, count, now.st_size);
    const bool staging = j.on_file && end + count > mark_offset(j) &&
                         count <= journal_most_saved && saved_at(staged) + count <= j.extent;
    const off_t to = staging ? saved_at(staged) : end;
    outcome done = flush_file(file.fd);
    if (!failed(done)) {
        done = copy_through(file.fd, past_mark, before_saves, to, buffer);
    }
    if (!failed(done)) {
        done = copy_through(file.fd, j.extent, past_extent, to + before_saves, buffer);
    }
    if (!failed(done) && staging) {
        done = record_with_new_mark(staged);
        if (!failed(done)) {
            j = staged;
            done = place_staged(j, end, buffer);
        }
        return done;
    }
    if (failed(done)) {
        return done;
    }
    end += count;
    j.extent = std::max(j.extent, now.st_size);
    j.appended_end = j.extent;
    return j.on_file && end > mark_offset(j) ? record_moved_past_mark(j, end)
                                             : journal_finish(j, end);
}

} // namespace

outcome finish_rewrite(const own_file &file, journal &record, off_t kept, bool wrote,
                       std::span<char> buffer) {
    struct stat now {};
    if (fstat(file.fd, &now) != 0) {
        return failure_of("checking file");
    }
    if (!wrote && !record.on_file && record.extent == length_of(file)) {
        // No byte was a vowel: the file is as the run found it, unless another
        // process changed it.
        return changed_between(file.at_start, now) ? outcome{"reading file", file_changed}
                                                   : success;
    }
    // Cut short after it had staged appended bytes or moved them behind the
    // kept ones, a run tells of them all the same.
    const bool moved_before = record.on_file && (appended_moved(record) || appended_staged(record));
    // A file that ends short of the mark, or of the text, was cut by another
    // process.
    if (now.st_size < record.least_size) {
        return {"reading file", file_changed};
    }
    // Step 7.
    off_t end = kept;
    outcome done =
        appended_staged(record) ? place_staged(record, end, buffer) : journal_finish(record, kept);
    // Moved, they are the text's too. Bytes appended while that record's
    // bytes were flushed are moved in turn, a few rounds at most, so that
    // only what comes in the instant before the cut is lost.
    constexpr int most_rounds = 8;
    for (int round = 0; round < most_rounds && !failed(done); ++round) {
        const off_t moved_to = end;
        done = move_appended_down(file, record, end, buffer);
        if (end == moved_to) {
            break;
        }
    }
    if (failed(done)) {
        return done;
    }
    // Step 8, which would grow a file cut shorter than end.
    done = check_not_cut(record);
    if (failed(done)) {
        return done;
    }
    if (ftruncate(file.fd, end) != 0) {
        return failure_of("cutting file");
    }
    // Step 9.
    done = journal_close(record);
    if (failed(done)) {
        return done;
    }
    return end != kept || moved_before ? outcome{"reading file", file_changed} : success;
}

} // namespace quartet::letters
