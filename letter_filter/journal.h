// The record that lets a rewrite cut short at any instant (a kill, a crash of
// the process or of the machine, a power cut, a full disk) be finished
// exactly by a later run.
//
// At every instant of a rewrite the file stands for one text: its bytes
// [0, W) are the filtered bytes of the text's first R bytes; [W, R) mean
// nothing; [R, L) are the rest of the text where they always lay, but for
// [R, R + S), whose bytes are saved at P while writes may land on them. At M
// lie 8 bytes drawn at random when the rewrite began, the mark, which no file
// written anew holds. M is the first multiple of 8 from L on, so that the
// mark never spans two pages. Bytes that another process appended after the
// mark and before the first save lie in [M + 8, A). The saved bytes lie at P,
// the first multiple of 64 KiB from A on, or, where the text is longer than
// one save can hold, journal_most_saved bytes further, the two places taking
// turns as the saves go through the text. The first save sets the saves'
// extent E (how far the run may have made the file reach), which no later
// save passes: bytes appended after the first save lie past E. The record
// names W, R, L, S, the mark, E and A, in the extended attribute
// user.consonly.
//
// Where the file system keeps no user attributes (ramfs, vfat, tmpfs before
// Linux 6.6), the record lies in the file itself, in two slots of 80 bytes
// just past the mark, which take turns: each holds the record, its number
// and a check sum, so that a write of one cut short leaves the other whole.
// The mark then lies where it and both slots fit in one sector of 512 bytes,
// and the bytes appended before the first save lie past the slots. A run
// finds the slots by searching the file from its end back, as bytes may have
// been appended past them, and takes them only where the length that they
// hold puts them, behind the mark they name. Their writes are writes like
// any other: they reach the disk with the next flush_bytes.
//
// What a power cut keeps, on a file system that honours flushes: what was
// written before a flush_bytes (fdatasync) of the file, its bytes and size;
// the attribute too from a flush_file (fsync) on; the attribute's changes and
// the cuts in the order they were made; of the writes since the last flush,
// any of them, torn at block boundaries, and a write past the end only with
// the attribute changes made before it. A kill keeps every call that
// returned. So every record relies only on bytes flushed before it, and a
// write that a record lets land is made only once that record is flushed.
// That holds across runs too: a run that goes on from a record first writes
// again what the record relies on past the text (the mark, the slots, the
// saved bytes), as a failed flush of the run before may have left them
// marked clean and never written, then makes the file durable (flush_file),
// as a run killed before its flush may have left the record, or bytes it
// relies on, in memory only.
//
// Another process may cut the file at any step. Every step that could write
// past the end checks first that the file still reaches least_size (the mark,
// the slots, the saves' extent), so that a cut is told and no write brings
// the file back with a hole where the cut bytes lay; only a cut in the
// instant between such a check and its write is not seen.
//
// The steps of a rewrite, with what each writes, what is durable before it,
// and what the next run does with each state that a power cut or a kill can
// leave (the names mark the code that takes each step):
//
//  1. start: the record "nothing done" (W = R = S = 0, extent after_mark),
//     then the mark, in one write inside one sector, appended at the file's
//     end where the mark lies in the text's last sector, so that bytes
//     another process appended just before are neither lost nor taken for
//     the mark: the run then takes its mark and record back and tells of
//     the change (append_past_the_text). Then flush_bytes, so that no later
//     write past the mark can reach the disk before it. Durable
//     before: nothing, as nothing relies on them yet. Left with no record:
//     the file as it was.
//     With the record and a file of L bytes (no mark): the next run removes
//     the record and starts afresh. With the record and the mark: it goes on
//     from W = R = 0 and cuts the mark with the rest. With a record and a
//     file that reaches past L without the mark: the file was written anew,
//     and is refused.
//     In the file, the slots come first (appended as the mark is, with
//     zeros in the mark's place), the first one holding that record, then
//     flush_bytes, then the mark: a file with the mark has the
//     record. Left with the slots and no mark, the file reaching no further:
//     the next run cuts them away and starts afresh.
//  2. save: where the kept bytes of the window being written back would
//     land past its start, on its own text, the text's bytes from that
//     start (R) on, up to room_for_saves of them in whole windows, are
//     copied within the file to their place. Before the first save, A
//     is set to the file's end, and the record's extent raised to hold
//     the largest saves in both places, then the file grown to it (a
//     hole), so that bytes appended from then on lie past the extent; in
//     the file, the record is flushed before the growth. Bytes appended
//     while that record was written or flushed raise A past them, and the
//     record is written again, for a few rounds at most.
//     No write has landed from R on yet, so the file holds the text
//     there. The record still says what it said: the copy lands in the
//     place that it does not name (or S = 0 first, as in 3, where it
//     would), so a state with any part of the copy is the state before,
//     and the copy is cut with the rest.
//  3. record: flush_bytes (the write backs before W, the saves and the mark
//     durable), the record (W, R, S), flush_file. Left with either record:
//     each relies only on bytes that are durable.
//  4. write back: kept bytes land in [W, R + S) of the last flushed record,
//     on bytes the record says are not the text's (read already, or saved).
//     Any subset of them, torn or not, leaves the state of that record: the
//     next run echoes [0, W), the saved bytes and [R + S, L), and writes
//     again from W.
//  5. write back saved: a run that finds S > 0 first writes the saved bytes, filtered,
//     back at W, then records W + their kept bytes, R + S and S = 0 as in 3.
//  6. without room (stop_without_room): where not even a save of one
//     window finds room, the run stops. With nothing done yet (W = R = S =
//     0) and nothing appended past the mark, the file is first cut back to
//     L, then the record removed: left between the two, the record of
//     nothing done over the text alone, which the next run removes; after,
//     the file as it was. Otherwise the record stays, as after a kill there.
//     A copy that finds no room gives its blocks back first, so that a
//     smaller save may take them.
//  7. finish: flush_bytes, then the record (W, R = L, S = 0): the file
//     stands for its first W bytes. Bytes that another process appended, in
//     [M + 8, A) and past the extent, are then moved to W in that order
//     (after flush_file, as the moves land on the text the record before
//     stood for), flushed, and recorded as W, with A = E = the end of the
//     file they were moved from. Bytes appended meanwhile, past that E, are
//     moved and recorded in turn, for a few rounds at most. Left with the
//     first record: the next run moves them again, from where they still
//     lie. Left with a later one: it moves nothing more but what lies past
//     E, and tells of the change.
//     Where the moved bytes would reach the mark (more were appended than
//     the rewrite dropped), they are staged first, in the room that the
//     record leaves free, from the end of [M + 8, A) to the extent: copied
//     there, flushed, then a new mark written before them, then the record
//     (W, R = L, S) that names it, flushed: the file stands for [0, W) and
//     the S staged bytes, its L chosen so that the mark lies past W + S. In
//     the file, the new mark and the record's first slot go in one write.
//     Left before that record: the record before, whose bytes the copy did
//     not touch. Left with it: the next run echoes [0, W) and the staged
//     bytes, and copies them to W again. Once they lie at W, flushed, the
//     record names W + S, S = 0 and A = E, as above. Where that room cannot
//     hold them (they need about twice their size of it; nothing was saved),
//     they are moved over the mark; once they are flushed, the mark is
//     written anew past them, and the record, flushed, names a text of
//     their end's length, all of it read. Left between the move and that
//     record: the next run finds the mark gone and refuses the file, its
//     bytes kept; in the file, it may find no record and take the file as
//     it is.
//  8. cut: the file is cut at W. Left with the record of 7 and the file not
//     yet cut: the next run echoes [0, W) and cuts. Cut: the file is the
//     result, bytes moved behind the kept ones included; the next run echoes
//     it, leaves it as it is, removes the record, and tells of the moved
//     bytes (A = E) as the run cut short would have (an empty file: the
//     record is removed alone).
//  9. remove: flush_file, so that a run that ends with status 0 has left its
//     result on the disk, then the record is removed. Left with the removal
//     lost: the state after 8. A record in the file went with the cut.
//
// A full disk stops a write at any step: the run ends with one line, and the
// state is that of a kill there, which the next run finishes once there is
// room (at step 6, the file as it was where nothing was done). At step 1, where the record or the mark find no room, the rewrite
// goes on unguarded, what they wrote cut away at once, but for a file with
// holes that could not be reserved, which is refused before its first write
// back: unguarded, it could stop halfway as the holes fill, with nothing to
// finish it by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>

#include "outcome.h"
#include "own_file.h"

namespace quartet::letters {

struct journal {
    int fd = -1;
    // False where the first record or the mark found no room and the file
    // has no holes left: the rewrite then runs unguarded, as with no record
    // at all.
    bool keeps_records = true;
    // Whether the record lies in the file, past the mark, as on a file system
    // without user attributes; and then the number of the newest record,
    // which tells the slot that the next one goes to.
    bool in_file = false;
    std::uint64_t records = 0;
    // Whether a record is on the file.
    bool on_file = false;
    // Whether the file has holes that could not be reserved: the writes back
    // take room as they fill them, so the rewrite must not run unguarded.
    bool holes_left = false;
    // Whether the mark's flush took no time to speak of, as where flushes are
    // turned off (eatmydata) or the file lies in memory (tmpfs): the saves
    // then need not be large to keep the flushes few.
    bool flushes_cost_nothing = false;
    off_t length = 0; // L
    std::uint64_t mark = 0;
    off_t written = 0; // W
    off_t read = 0;    // R
    off_t saved = 0;   // S
    // The end of the file as this run's mark and saves left it, at least
    // after_mark.
    off_t extent = 0;
    // A: where the bytes appended between the mark and the first save end; 0
    // until the first save; E itself once the finish has moved every byte
    // appended up to E behind the kept ones.
    off_t appended_end = 0;
    // The least size the file has unless another process cut it: its size
    // when the run found it, raised by the mark and by the first save's
    // growth. A write past such a cut would bring the file back with a hole
    // where the cut bytes lay, so each step checks it first (check_not_cut).
    off_t least_size = 0;
};

// What a record stands for, decoded from its fields and the file's size in
// one place (state_of), under the names of the design document
// (doc/consonly-rewrite.md), which gives each one's invariants and what the
// next run does with it (open_journal's switch).
enum class rewrite_state {
    // No record: the file is its text.
    none,
    // The record of a rewrite with no save yet (A = 0), its writes landing
    // in [W, R); W = R = 0 and a file of L bytes: its mark was never written.
    started,
    // The first save's extent and A recorded, the file not yet grown to E.
    growing,
    // Saves made, none held now (S = 0): writes land in [W, R).
    writing_back,
    // The text's [R, R + S) saved at P: writes land in [W, R + S).
    saved,
    // All of the text read (R = L, S = 0): the file stands for [0, W); bytes
    // appended before A and past E are still to be moved behind W.
    finished,
    // R = L, S > 0: appended bytes staged at P, past a mark of their own, to
    // be copied to W.
    staged,
    // R = L, S = 0, A = E: every byte appended up to E moved behind W.
    moved,
    // R = L, S = 0, the file cut at W: it is the result; only the record's
    // removal is left.
    cut,
};

// The most bytes a record may say are saved: a save is a step of the record,
// flushed once, so the fewer and larger they are, the fewer the flushes; it
// is also how far past its end the file reaches during the rewrite. And the
// size of the mark.
constexpr off_t journal_most_saved = off_t{32} << 20;
constexpr off_t journal_mark_size = 8;

// The state that j's record stands for, on a file of size bytes.
rewrite_state state_of(const journal &j, off_t size);

// Whether j's fields hold together, as every record written must, whatever
// its state: W <= R <= L; S within the most a save holds and the text's
// rest; A, where set, from the mark's end to E; saved bytes inside E; staged
// bytes landing before the mark. A record read that does not is refused; one
// about to be written that does not is a fault of the run's own, which debug
// and sanitizer builds abort on.
bool record_holds(const journal &j);

// Refuses to go on, as with any change by another process, where the file is
// now shorter than j.least_size.
outcome check_not_cut(const journal &j);

// Reads the file's record: none, and the journal is that of a new rewrite of
// the whole file; or one that matches the file, and the journal goes on from
// it, once what it relies on is written again and the file durable. A record
// that stands for nothing left to do (a rewrite cut before its mark, or after
// its cut to nothing) is removed, and slots in the file without their mark
// cut away; one of a rewrite cut after its last record is gone on from, with
// nothing left but its removal. Where the file system keeps no user
// attributes, the whole file is searched for the record's slots, through
// buffer (not empty, unless the file is). A record that does not match the
// file (another size, another mark, an unknown form, fields that cannot hold)
// is refused, and nothing is written. A record removed, or the bytes written
// again, change the file's times, which file.at_start then takes, as the
// run's own.
outcome open_journal(own_file &file, journal &j, std::span<char> buffer);

// Whether the saved bytes are bytes that another process appended, staged
// by the finish (step 7), rather than the text's.
bool appended_staged(const journal &j);

// The length of the text the file stands for.
off_t text_length(const journal &j);

// Where the mark lies, and the end of the file's bytes that it guards.
off_t mark_offset(const journal &j);

// Where the bytes past the mark begin, and past the record's slots where it
// lies in the file.
off_t after_mark(const journal &j);

// Writes the text the file stands for to out, through buffer where the
// kernel cannot copy.
outcome echo_text(const journal &j, int out, std::span<char> buffer);

// The end of the part of the file that writes back may land on now.
off_t write_back_limit(const journal &j);

// The most bytes a save from the text's offset read on may hold: no later
// save passes the extent of the first.
off_t room_for_saves(const journal &j, off_t read);

// Whether a save from read on may replace what is saved: nothing is, or all
// of it lies before read and the save goes to the other place.
bool may_save_at(const journal &j, off_t read);

// Step 1, where no record is on the file yet: starts it, or finds that none
// can be kept (keeps_records).
outcome start_record(journal &j);

// Steps 1 and 3: records that [0, written) holds the filtered bytes of the
// text's first `read` bytes, so that writes may land in [written, read),
// starting the record first where none is on the file.
outcome record_progress(journal &j, off_t written, off_t read);

// Steps 2 and 3: saves the text's bytes [read, read + count), which the file
// still holds where they lie, at P, then records that writes may land in
// [written, read + count). may_save_at(j, read) holds, and count is at most
// room_for_saves. The first save reserves room for saves of up to
// `reserved` bytes (a hole, until they are made). On failure the record on
// the file is the one before, but for its extent and A, which the first save
// sets.
outcome journal_save(journal &j, off_t written, off_t read, off_t count, off_t reserved);

// Where a save finds no room even for one window: a rewrite that has done
// nothing yet, and has no appended bytes to keep, is dropped, its mark and
// record with it, so that the file is as it was; a later one stops with its
// record, for the next run to finish once there is room. Returns why.
outcome stop_without_room(journal &j, const outcome &why);

// Step 5: writes the saved bytes, filtered, back at W, through buffer, so
// that nothing is saved any more.
outcome write_back_saved(journal &j, std::span<char> buffer);

// Step 7: records that the rewrite wrote all it had to: the file stands for
// its first `written` bytes alone, and what lies after them may be cut.
outcome journal_finish(journal &j, off_t written);

// Step 9: makes the cut file durable, then removes the record.
outcome journal_close(journal &j);

// Steps 7 to 9: ends the rewrite of a file whose bytes before kept now hold
// what the run kept of its text: records that, moves what another process
// appended past the end the run left (the extent) to just behind them, cuts
// the file there, and removes the record. wrote tells whether anything went
// back into the file; buffer is any memory the moves may pass through.
outcome finish_rewrite(const own_file &file, journal &record, off_t kept, bool wrote,
                       std::span<char> buffer);

} // namespace quartet::letters
