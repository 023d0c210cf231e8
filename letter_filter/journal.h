// The record that lets a rewrite cut short at any instant (a kill, a crash of
// the process, a full disk) be finished exactly by a later run.
//
// At every instant of a rewrite the file stands for one text: its bytes
// [0, W) are the filtered bytes of the text's first R bytes; [W, R) mean
// nothing; [R, L) are the rest of the text where they always lay, but for
// [R, R + S), whose bytes are saved past the end (from the first multiple of
// 64 KiB after L + 8 on) while writes may land on them. The 8 bytes at
// [L, L + 8) are a mark drawn at random when the rewrite began, which no file
// written anew holds. The record names W, R, L, S, the mark and the extent
// (how far the run may have made the file reach), in the extended attribute
// user.consonly, and is written before any write that relies on it; a write
// back lands only where the record last written lets it, in [W, R + S).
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
    // Whether records are kept: false on a file system without user
    // attributes, or where the first record or the mark found no room; the
    // rewrite then runs unguarded, as with no record at all.
    bool kept = true;
    // Whether a record is on the file.
    bool started = false;
    off_t length = 0; // L
    std::uint64_t mark = 0;
    off_t written = 0; // W
    off_t read = 0;    // R
    off_t saved = 0;   // S
    // The end of the file as this run's mark and saves left it, at least L.
    off_t extent = 0;
};

// The most bytes a record may say are saved, and the size of the mark.
constexpr off_t journal_most_saved = off_t{2} << 20;
constexpr off_t journal_mark_size = 8;

// Reads the file's record: none, and the journal is that of a new rewrite of
// the whole file; or one that matches the file, and the journal goes on from
// it. A record of a rewrite that was cut after its last step only is removed.
// A record that does not match the file (another size, another mark, an
// unknown form) is refused, and nothing is written. A record removed changes
// the file's change time, which file.at_start then takes, as the run's own.
outcome open_journal(own_file &file, journal &j);

// The length of the text the file stands for.
off_t text_length(const journal &j);

// Writes the text the file stands for to out, through buffer where the
// kernel cannot copy.
outcome echo_text(const journal &j, int out, char *buffer, std::size_t buffer_size);

// The end of the part of the file that writes back may land on now.
off_t released_end(const journal &j);

// Records that [0, written) holds the filtered bytes of the text's first
// `read` bytes, so that writes may land in [written, read); the first record
// is preceded by the mark.
outcome journal_release(journal &j, off_t written, off_t read);

// Bytes of the text, in memory.
struct saved_piece {
    const char *bytes;
    std::size_t size;
};

// Saves the text's bytes from read on, which pieces hold one after another,
// past the file's end, then records that writes may land in [written, read +
// their count). Nothing may be saved already. A failure for want of room
// leaves the record as it was.
outcome journal_save(journal &j, off_t written, off_t read, std::span<const saved_piece> pieces);

// Writes the saved bytes, filtered, back at W, so that nothing is saved any
// more; buffer holds journal_most_saved bytes.
outcome journal_settle(journal &j, char *buffer);

// Records that the rewrite wrote all it had to: the file stands for its first
// `written` bytes alone, and what lies after them may be cut.
outcome journal_finish(journal &j, off_t written);

// Removes the record once the file is cut.
outcome journal_close(journal &j);

} // namespace quartet::letters
