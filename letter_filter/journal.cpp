#include "journal.h"

#include "vowel_filter.h"
#include "whole_io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace quartet::letters {

namespace {

constexpr off_t mark_size = record_mark_size;
// The mark and the bytes past the text before it lie inside one sector where
// they can, which no disk writes in part.
constexpr off_t sector_size = 512;
// The most any offset of a record may be: far past any file, and far enough
// from the largest offset that no sum of two fields overflows.
constexpr off_t largest_field = std::numeric_limits<off_t>::max() / 4;

// Where a failed write past the end left the file's end: bytes written there
// are the run's own, to be cut with the rest.
void note_extent(journal &j) {
    struct stat status {};
    if (fstat(j.fd, &status) == 0) {
        j.extent = std::max(j.extent, status.st_size);
    }
}

record_fields fields_of(const journal &j) {
    return {static_cast<std::uint64_t>(j.written),
            static_cast<std::uint64_t>(j.read),
            static_cast<std::uint64_t>(j.length),
            static_cast<std::uint64_t>(j.saved),
            j.mark,
            static_cast<std::uint64_t>(j.extent),
            static_cast<std::uint64_t>(j.appended_end)};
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

outcome save_record(journal &j) {
    expect_holds(j);
    return write_record(j.fd, j.store, fields_of(j), j.least_size);
}

// Step 3: the record, once every byte it relies on is durable, and durable
// itself before any write that it lets land.
outcome commit_record(journal &j) {
    outcome done = flush_bytes(j.fd);
    if (!failed(done)) {
        done = save_record(j);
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

// Step 1's bytes past the text, [L, after_mark): zeros up to the mark, then
// the first record's bytes from the mark's place on (first_bytes_from_the_mark).
// Where they lie in the sector the text ends in, they are appended in one
// write, which no disk writes in part, so that bytes another process appends
// meanwhile neither overwrite them nor are overwritten: where such bytes came
// first, the run takes its own back, where nothing came after them, removes
// the record, and tells of the change, the file the text and those bytes.
// Where the mark begins a sector of its own, a write of the zeros before it
// could reach the disk without it, so the bytes from the mark's place on are
// written where they lie, past a hole, as the text's end was when last seen.
outcome append_past_the_text(journal &j) {
    const outcome uncut = check_not_cut(j);
    if (failed(uncut)) {
        return uncut;
    }
    std::array<unsigned char, sector_size + most_record_bytes_from_the_mark> bytes{};
    const bool own_sector = j.length / sector_size != mark_offset(j) / sector_size;
    const off_t from = own_sector ? mark_offset(j) : j.length;
    const auto mark_at = static_cast<std::size_t>(mark_offset(j) - from);
    const std::size_t size = mark_at + first_bytes_from_the_mark(j.store, fields_of(j),
                                                                 std::span(bytes).subspan(mark_at));
    off_t landed = from;
    const outcome done =
        own_sector
            ? pwrite_whole(j.fd, reinterpret_cast<const char *>(bytes.data()), size, from)
            : append_whole(j.fd, reinterpret_cast<const char *>(bytes.data()), size, from, landed);
    if (landed != from) {
        // Where still more came after them, the record stays, and the next
        // run refuses the file, its mark not where the record puts it.
        struct stat status {};
        const bool last = fstat(j.fd, &status) == 0 && status.st_size > landed &&
                          status.st_size <= landed + static_cast<off_t>(size);
        if (last && ftruncate(j.fd, landed) != 0) {
            return failure_of("cutting file");
        }
        if (last) {
            (void)remove_record(j.fd, j.store);
        }
        return {"reading file", file_changed};
    }
    if (failed(done)) {
        return record_bytes_past_mark(j.store) > 0 ? outcome{"recording the rewrite", done.error}
                                                   : done;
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
    (void)remove_record(j.fd, j.store);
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
    // The record and the mark go in the order their store needs: a file with
    // the mark then always has the record.
    const record_fields first = fields_of(nothing_done);
    expect_holds(nothing_done);
    outcome done = write_first_record(j.fd, j.store, first);
    if (!failed(done)) {
        done = append_past_the_text(nothing_done);
    }
    j.extent = nothing_done.extent;
    j.least_size = nothing_done.least_size;
    j.store = nothing_done.store;
    if (failed(done) && done.error == file_changed) {
        return done;
    }
    if (!failed(done)) {
        done = write_mark_after_first_record(j.fd, j.store, first, j.least_size);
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
        j.guarded = false;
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

// Whether the file holds j's mark where j puts it.
outcome mark_in_place(const journal &j, bool &in_place) {
    std::array<unsigned char, mark_size> found{};
    const outcome read =
        pread_whole(j.fd, reinterpret_cast<char *>(found.data()), found.size(), mark_offset(j));
    in_place = !failed(read) && found == mark_bytes(j.mark);
    return read;
}

outcome mismatch() {
    return {"checking file", record_mismatch};
}

// Removes a record that stands for nothing left to do.
outcome drop_record(own_file &file, const record_store &store) {
    const outcome removed = remove_record(file.fd, store);
    if (failed(removed)) {
        return removed;
    }
    if (fstat(file.fd, &file.at_start) != 0) {
        return failure_of("checking file");
    }
    return success;
}

// Cuts away the record of a rewrite whose mark never followed it
// (first_record_before_its_mark): the file is its text again, with nothing
// done.
outcome cut_back_to_text(own_file &file, journal &j) {
    const off_t length = j.length;
    const record_store store = j.store;
    if (ftruncate(file.fd, length) != 0) {
        return failure_of("cutting file");
    }
    if (fstat(file.fd, &file.at_start) != 0) {
        return failure_of("checking file");
    }
    j = journal{};
    j.fd = file.fd;
    j.store = store;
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
    j.text_whole = first_hole(file.fd, 0, j.length) == j.length;
    record_fields fields{};
    bool found = false;
    const outcome read = read_record(file.fd, j.length, buffer, j.store, fields, found);
    if (failed(read) || !found) {
        return read;
    }
    // The mark is any 64 bits; each other field an offset.
    const std::uint64_t offsets[] = {fields.written, fields.read,   fields.length,
                                     fields.saved,   fields.extent, fields.appended_end};
    for (const std::uint64_t offset : offsets) {
        if (offset > static_cast<std::uint64_t>(largest_field)) {
            return mismatch();
        }
    }
    const auto written = static_cast<off_t>(fields.written);
    const auto read_to = static_cast<off_t>(fields.read);
    const auto length = static_cast<off_t>(fields.length);
    const auto saved = static_cast<off_t>(fields.saved);
    const auto extent = static_cast<off_t>(fields.extent);
    // A record removed leaves the journal of a new rewrite of the file.
    const journal afresh = j;
    j.length = length;
    j.written = written;
    j.read = read_to;
    j.saved = saved;
    j.mark = fields.mark;
    j.extent = extent;
    j.appended_end = static_cast<off_t>(fields.appended_end);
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
            return drop_record(file, j.store);
        }
        j.least_size = size;
        return flush_file(file.fd);
    case rewrite_state::started:
    case rewrite_state::growing:
        // Cut short before its mark, or cut back to the text where no save
        // found room: nothing was written, the file is its text.
        if (written == 0 && read_to == 0 && size == length) {
            j = afresh;
            return drop_record(file, j.store);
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
    std::array<unsigned char, mark_size> mark_found{};
    const outcome marked = pread_whole(file.fd, reinterpret_cast<char *>(mark_found.data()),
                                       mark_found.size(), mark_offset(j));
    if (failed(marked)) {
        return marked;
    }
    if (mark_found != mark_bytes(j.mark)) {
        // The first record without its mark, where the record may be durable
        // first: cut short before the mark, the run wrote nothing past the
        // text but the record.
        if (first_record_before_its_mark(j.store) && state == rewrite_state::started &&
            mark_found == mark_bytes(0) && written == 0 && read_to == 0 && extent == past_mark &&
            size == past_mark) {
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
    j.text_whole = first_hole(file.fd, 0, j.written) == j.written &&
                   first_hole(file.fd, j.read, j.length) == j.length;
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
        j.saved > journal_most_saved || (j.read < j.length && j.saved > j.length - j.read) ||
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
    return check_size_at_least(j.fd, j.least_size);
}

bool appended_staged(const journal &j) {
    return j.saved > 0 && j.read == j.length;
}

off_t text_length(const journal &j) {
    return j.written + (j.length - j.read) + (appended_staged(j) ? j.saved : 0);
}

off_t mark_offset(const journal &j) {
    return mark_place(j.store, j.length);
}

off_t after_mark(const journal &j) {
    return mark_offset(j) + mark_size + record_bytes_past_mark(j.store);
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
    return j.guarded ? j.read + j.saved : std::numeric_limits<off_t>::max();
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
    return j.on_file || !j.guarded ? success : begin_record(j);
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
    if (failed(started) || !j.guarded) {
        return started;
    }
    return record(j, written, read, 0);
}

outcome journal_save(journal &j, off_t written, off_t read, off_t count, off_t reserved) {
    // The mark first; the record it starts with releases nothing new.
    const outcome started = start_record(j);
    if (failed(started) || !j.guarded) {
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
            raised = save_record(j);
            if (!failed(raised)) {
                raised = flush_record_before_resize(j.fd, j.store);
            }
            struct stat now {};
            if (!failed(raised) && fstat(j.fd, &now) != 0) {
                raised = failure_of("checking file");
            }
            if (failed(raised) || !first || now.st_size <= j.appended_end) {
                break;
            }
            // Appends that go on for every round: the record stays, its
            // extent not yet reached, and the next run's first save keeps
            // every byte past the mark, as it does after a kill here.
            if (round == most_rounds) {
                return {"reading file", file_changed};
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
            const outcome restored = save_record(j);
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
    const bool nothing_appended = fstat(j.fd, &status) == 0 && status.st_size <= j.extent &&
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

outcome journal_all_written(journal &j, off_t written) {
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
    return failed(flushed) ? flushed : save_record(j);
}

outcome journal_close(journal &j, off_t end) {
    const outcome cut = flush_file(j.fd);
    if (failed(cut)) {
        return cut;
    }
    if (j.on_file) {
        const outcome removed = remove_record(j.fd, j.store);
        if (failed(removed)) {
            return removed;
        }
        j.on_file = false;
    }
    // Another process that cut the file during that flush, or cut it and
    // grew it again, zeros where kept bytes lay, is told of, the file as it
    // left it and with no record, as a later run could make nothing of one.
    struct stat now {};
    if (fstat(j.fd, &now) != 0) {
        return failure_of("checking file");
    }
    const bool holed = j.text_whole && first_hole(j.fd, 0, end) < end;
    return now.st_size != end || holed ? outcome{"reading file", file_changed} : success;
}

namespace {

// Where the bytes that another process appended before the first save end;
// from there to the extent, the record relies on no byte.
off_t appended_before_saves_end(const journal &j) {
    return appended_moved(j) ? after_mark(j) : std::max(j.appended_end, after_mark(j));
}

// Where the mark moves on (step 7): written at its new place with the record
// that names it, once every byte they rely on is durable, and both durable
// before any write that they let land, in the order their store needs.
outcome record_with_new_mark(journal &j) {
    expect_holds(j);
    outcome done = flush_bytes(j.fd);
    if (!failed(done)) {
        done = write_record_with_new_mark(j.fd, j.store, fields_of(j), j.least_size);
    }
    if (!failed(done)) {
        j.least_size = std::max(j.least_size, after_mark(j));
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
    return journal_all_written(j, end);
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
    const bool staging = j.on_file && end + count > mark_offset(j) && count <= journal_most_saved &&
                         saved_at(staged) + count <= j.extent;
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
                                             : journal_all_written(j, end);
}

} // namespace

outcome finish_rewrite(const own_file &file, journal &j, off_t kept, bool wrote,
                       std::span<char> buffer) {
    struct stat now {};
    if (fstat(file.fd, &now) != 0) {
        return failure_of("checking file");
    }
    if (!wrote && !j.on_file && j.extent == length_of(file)) {
        // No byte was a vowel: the file is as the run found it, unless another
        // process changed it.
        return changed_between(file.at_start, now) ? outcome{"reading file", file_changed}
                                                   : success;
    }
    // Cut short after it had staged appended bytes or moved them behind the
    // kept ones, a run tells of them all the same.
    const bool moved_before = j.on_file && (appended_moved(j) || appended_staged(j));
    // A file that ends short of the mark, or of the text, was cut by another
    // process.
    if (now.st_size < j.least_size) {
        return {"reading file", file_changed};
    }
    // Step 7.
    off_t end = kept;
    outcome done = appended_staged(j) ? place_staged(j, end, buffer) : journal_all_written(j, kept);
    // Moved, they are the text's too. Bytes appended while that record's
    // bytes were flushed are moved in turn, a few rounds at most, so that
    // only what comes in the instant before the cut is lost.
    constexpr int most_rounds = 8;
    bool still_moving = false;
    for (int round = 0; round < most_rounds && !failed(done); ++round) {
        const off_t moved_to = end;
        done = move_appended_down(file, j, end, buffer);
        still_moving = end != moved_to;
        if (!still_moving) {
            break;
        }
    }
    if (failed(done)) {
        return done;
    }
    // Appends that went on for every round: a cut now would drop what came
    // during the last one's flushes, so the record, durable, is left for the
    // next run to move the rest (see the state moved). Unguarded, there is
    // no record to leave.
    if (still_moving && j.on_file) {
        done = fstat(file.fd, &now) != 0 ? failure_of("checking file") : success;
        if (!failed(done) && now.st_size > j.extent) {
            done = flush_file(file.fd);
            return failed(done) ? done : outcome{"reading file", file_changed};
        }
    }
    // Step 8, which would grow a file cut shorter than end. A file that
    // another process cut below the mark and grew again, at any step of the
    // run, has zeros where the mark lay, and maybe where text was read or
    // kept bytes written: told once the file is cut, as a later run could
    // make nothing of its record.
    done = check_not_cut(j);
    bool mark_kept = true;
    // Left cut by a run cut short, the file holds no mark any more.
    if (!failed(done) && j.on_file && fstat(file.fd, &now) == 0 &&
        now.st_size >= mark_offset(j) + mark_size) {
        done = mark_in_place(j, mark_kept);
    }
    if (failed(done)) {
        return done;
    }
    if (ftruncate(file.fd, end) != 0) {
        return failure_of("cutting file");
    }
    // Step 9.
    done = journal_close(j, end);
    if (failed(done)) {
        return done;
    }
    return end != kept || moved_before || !mark_kept ? outcome{"reading file", file_changed}
                                                     : success;
}

} // namespace quartet::letters
