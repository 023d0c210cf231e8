// The record that lets a rewrite cut short at any instant (a kill, a crash of
// the process or of the machine, a power cut, a full disk) be finished
// exactly by a later run: the journal of what the file stands for, the
// states a record can stand for (rewrite_state), and the steps between them.
//
// doc/consonly-rewrite.md gives the disk model and the two rules every step
// keeps, the layout (W, R, L, S, the mark at M, A, the saves' place P and
// extent E, the slots where the record lies in the file), each state with its
// invariants, the steps with what is durable before each, recovery state by
// state, and the limits, under the names used here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>

#include "outcome.h"
#include "own_file.h"
#include "record_store.h"

namespace quartet::letters {

struct journal {
    int fd = -1;
    // False where the first record or the mark found no room and the file
    // has no holes left: the rewrite then runs unguarded, writing no record
    // nor mark, its finish included.
    bool guarded = true;
    // Where the record lies: in the file's attribute, or in slots past the
    // mark.
    record_store store;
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
    // Whether the file's kept bytes [0, W) and the text not yet read held no
    // hole when the run began: a hole there once the run has cut the file is
    // another process's, which cut the file and grew it again (as logrotate's
    // copytruncate leaves it with a writer that keeps its offset) during the
    // cut's flush. Before that, such a change shows as zeros where the mark
    // lay.
    bool text_whole = false;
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
// is also how far past its end the file reaches during the rewrite.
constexpr off_t journal_most_saved = off_t{32} << 20;

// The state that j's record stands for, on a file of size bytes.
rewrite_state state_of(const journal &j, off_t size);

// Whether j's fields hold together, as every record written must, whatever
// its state: W <= R <= L while text is left to read, and W + S up to the mark
// once all of it is; S within the most a save holds and the text's rest; A,
// where set, from the mark's end to E; saved bytes inside E. A record read
// that does not is refused; one about to be written that does not is a fault
// of the run's own, which debug and sanitizer builds abort on.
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
// can be kept (guarded).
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
outcome journal_all_written(journal &j, off_t written);

// Step 9: makes the file cut at end durable, then removes the record; a file
// that another process cut or cut and grew again meanwhile is told of.
outcome journal_close(journal &j, off_t end);

// Steps 7 to 9: ends the rewrite of a file whose bytes before kept now hold
// what the run kept of its text: records that, moves what another process
// appended past the end the run left (the extent) to just behind them, cuts
// the file there, and removes the record. Where bytes still come after the
// last round of moves, it stops before the cut instead, its record flushed
// for the next run; a file another process cut and grew again, its mark
// gone, is cut and told of. wrote tells whether anything went back into the
// file; buffer is any memory the moves may pass through.
outcome finish_rewrite(const own_file &file, journal &j, off_t kept, bool wrote,
                       std::span<char> buffer);

} // namespace quartet::letters
