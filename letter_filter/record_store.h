// Where a rewrite's record lies, chosen once, when the file is opened: in a
// user attribute of the file, or, where the file system keeps none, in two
// slots in the file itself, just past the mark, which take turns. All that
// differs between the two lies behind these functions: the record's form,
// where its bytes go, how it is found, written, flushed and removed, and how
// the first record and a new mark go with their mark (doc/consonly-rewrite.md,
// "The record's two places").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>

#include "outcome.h"

namespace quartet::letters {

enum class record_place {
    attribute,
    slots,
};

struct record_store {
    record_place place = record_place::attribute;
    // In the slots, the number of the newest record, which tells the slot
    // that the next one goes to.
    std::uint64_t newest = 0;
};

// The record's fields as they lie: W, R, L, S, the mark, E and A. A record
// read may hold any values, which the journal checks before it trusts them.
struct record_fields {
    std::uint64_t written = 0;
    std::uint64_t read = 0;
    std::uint64_t length = 0;
    std::uint64_t saved = 0;
    std::uint64_t mark = 0;
    std::uint64_t extent = 0;
    std::uint64_t appended_end = 0;
};

constexpr off_t record_mark_size = 8;

// Whether error tells that the file system keeps no user attributes, or
// keeps them but refuses to write them.
bool attributes_unsupported(int error);

// The mark's bytes as they lie in the file.
std::array<unsigned char, record_mark_size> mark_bytes(std::uint64_t mark);

// Where the mark of a text of length bytes lies: on the next multiple of 8;
// in the slots' store, where the mark and the slots would cross a sector's
// end, at the start of the next sector, as the two must go to the disk in one
// write that no disk tears.
off_t mark_place(const record_store &store, off_t length);

// How many bytes past the mark the record takes in the file: the two slots,
// or none.
off_t record_bytes_past_mark(const record_store &store);

// Reads the record of the file fd, of size bytes, and chooses its store:
// the attribute where the file system keeps user attributes, and otherwise
// the slots, which are searched for in the whole file, through buffer (not
// empty, unless the file is). found tells whether there is a record; a record
// of another form or size is refused as one that does not match the file.
outcome read_record(int fd, off_t size, std::span<char> buffer, record_store &store,
                    record_fields &fields, bool &found);

// Writes the record: the attribute, or the slot that does not hold the
// newest record, which a write cut short then leaves whole. A slot lies in
// the file, and is not written where the file is now shorter than
// least_size: another process cut it, and the write would bring it back with
// a hole. The attribute lands on no byte of the file, and needs no look.
outcome write_record(int fd, record_store &store, const record_fields &fields, off_t least_size);

// Makes the record just written durable before the file's size changes:
// slots are bytes of the file, which the disk could otherwise take after the
// change; an attribute's change reaches the disk in order with it, and needs
// no flush of its own.
outcome flush_record_before_resize(int fd, const record_store &store);

// Removes the record: the attribute. Slots lie past the text, and go with
// the cut of the file back to it, which comes first.
outcome remove_record(int fd, const record_store &store);

// Step 1 in three parts, for the record that says nothing is done yet. First,
// where the record lies apart from the bytes past the text, it is written
// (the attribute, which the mark may then follow without a flush).
outcome write_first_record(int fd, record_store &store, const record_fields &fields);

// Second, the bytes of the first record from the mark's place on, which are
// written past the text with the zeros before them: the mark, with the
// attribute; zeros in the mark's place and the slots, the first holding the
// record numbered 0, with the slots. Returns how many they are.
std::size_t first_bytes_from_the_mark(record_store &store, const record_fields &fields,
                                      std::span<unsigned char> bytes);

// The most bytes first_bytes_from_the_mark writes.
constexpr std::size_t most_record_bytes_from_the_mark = 8 + 2 * (64 + 16);

// Third, once those bytes are written: where the mark was left out of them,
// the slots are flushed and then the mark written, so that a file with the
// mark always has its record, and one with the record alone is cut back to
// its text by the next run (first_record_before_its_mark).
//
// This and write_record_with_new_mark write in several parts, each after a
// flush, during which another process may cut the file: before each part
// they refuse, as with any change by another process, where the file is now
// shorter than least_size, and this one where the slots are no longer there,
// as where the file was cut and grown again.
outcome write_mark_after_first_record(int fd, const record_store &store,
                                      const record_fields &fields, off_t least_size);

// Whether the first record may be on the disk without its mark: a file of
// the record's text and its slots alone, with zeros in the mark's place.
bool first_record_before_its_mark(const record_store &store);

// Step 7's new mark, written at its place with the record that names it: the
// mark and the first slot in one write, a file with the mark then holding its
// record; or the mark, flushed, then the attribute.
outcome write_record_with_new_mark(int fd, record_store &store, const record_fields &fields,
                                   off_t least_size);

} // namespace quartet::letters
