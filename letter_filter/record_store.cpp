#include "record_store.h"

#include "whole_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace quartet::letters {

namespace {

constexpr const char *record_name = "user.consonly";
// The record's form, then its fields, each 8 bytes, lowest byte first: 64
// bytes, the most that lies in an ext4 inode of 256 bytes beside the
// attribute's name, so that writing it needs no block of its own. A record
// of any other form or size is refused.
constexpr std::array<unsigned char, 8> attribute_form = {'c', 'o', 'n', 's', 'o', 'n', 'l', '2'};
constexpr std::size_t record_size = 64;
// In the slots, form 3, then the record's number, which tells the newer slot,
// and a check sum of both, which tells a slot whose write was cut short.
constexpr std::array<unsigned char, 8> slots_form = {'c', 'o', 'n', 's', 'o', 'n', 'l', '3'};
constexpr std::size_t slot_size = record_size + 16;
constexpr off_t slots_size = 2 * static_cast<off_t>(slot_size);
static_assert(most_record_bytes_from_the_mark == record_mark_size + slots_size);
// The mark and the slots lie inside one sector, which no disk writes in part.
constexpr off_t sector_size = 512;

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

outcome mismatch() {
    return {"checking file", record_mismatch};
}

off_t round_up(off_t offset, off_t boundary) {
    return (offset + boundary - 1) / boundary * boundary;
}

const std::array<unsigned char, 8> &form_of(const record_store &store) {
    return store.place == record_place::slots ? slots_form : attribute_form;
}

using record_bytes = std::array<unsigned char, record_size>;

record_bytes bytes_of(const record_store &store, const record_fields &fields) {
    record_bytes value{};
    const auto &form = form_of(store);
    std::copy(form.begin(), form.end(), value.begin());
    const std::uint64_t in_order[] = {fields.written,     fields.read, fields.length,
                                      fields.saved,       fields.mark, fields.extent,
                                      fields.appended_end};
    for (std::size_t i = 0; i < std::size(in_order); ++i) {
        put(&value[8 * (i + 1)], in_order[i]);
    }
    return value;
}

record_fields fields_of(const unsigned char *value) {
    return {get(value + 8),  get(value + 16), get(value + 24), get(value + 32),
            get(value + 40), get(value + 48), get(value + 56)};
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

slot slot_bytes(const record_store &store, const record_fields &fields, std::uint64_t number) {
    slot bytes{};
    const record_bytes value = bytes_of(store, fields);
    std::copy(value.begin(), value.end(), bytes.begin());
    put(&bytes[record_size], number);
    put(&bytes[record_size + 8], check_sum(bytes.data(), record_size + 8));
    return bytes;
}

// Where the slot of the record numbered number lies, for a text of length
// bytes.
off_t slot_offset(off_t length, std::uint64_t number) {
    const record_store slots{record_place::slots, 0};
    return mark_place(slots, length) + record_mark_size +
           static_cast<off_t>(number % 2 * slot_size);
}

outcome write_slot(int fd, const record_store &store, const record_fields &fields,
                   std::uint64_t number) {
    const slot bytes = slot_bytes(store, fields, number);
    const outcome done =
        pwrite_whole(fd, reinterpret_cast<const char *>(bytes.data()), bytes.size(),
                     slot_offset(static_cast<off_t>(fields.length), number));
    return failed(done) ? outcome{"recording the rewrite", done.error} : success;
}

// Whether bytes hold a whole slot: of the slots' form, its check sum that of
// what it holds.
bool whole_slot(const unsigned char *bytes) {
    return std::equal(slots_form.begin(), slots_form.end(), bytes) &&
           get(bytes + record_size + 8) == check_sum(bytes, record_size + 8);
}

// The most a text's length in a slot may be for its slots to lie in a file:
// far from the largest offset, so that no sum of two offsets overflows.
constexpr std::uint64_t largest_length =
    static_cast<std::uint64_t>(std::numeric_limits<off_t>::max() / 4);

// Reads the slots of a record kept in the file, one of which was found whole
// at `at`: they count only where the text's length that they hold puts them.
// Leaves the newer whole one's record in value, and found set.
outcome read_slots(int fd, off_t size, off_t at, record_bytes &value, std::uint64_t &newest,
                   bool &found) {
    found = false;
    std::array<unsigned char, 2 * slot_size> both{};
    const outcome first = pread_whole(fd, reinterpret_cast<char *>(both.data()), slot_size, at);
    if (failed(first) || !whole_slot(both.data())) {
        return first;
    }
    const std::uint64_t length = get(&both[24]);
    if (length > largest_length ||
        at != slot_offset(static_cast<off_t>(length), get(&both[record_size]))) {
        return success;
    }
    const off_t slots_at = slot_offset(static_cast<off_t>(length), 0);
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
        newest = get(&newer[record_size]);
        found = true;
    }
    return success;
}

std::uint64_t word_at(std::span<const char> words, std::size_t at) {
    std::uint64_t value = 0;
    std::memcpy(&value, &words[at], sizeof value);
    return value;
}

// Where in words, a whole number of them, the last that holds the slots'
// form lies; words.size() where none does.
std::size_t last_form_word(std::span<const char> words) {
    std::uint64_t form = 0;
    std::memcpy(&form, slots_form.data(), sizeof form);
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
outcome find_slots(int fd, off_t size, std::span<char> buffer, record_bytes &value,
                   std::uint64_t &newest, bool &found) {
    found = false;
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
                read_slots(fd, size, start + static_cast<off_t>(at), value, newest, found);
            if (failed(slots) || found) {
                return slots;
            }
        }
        end = start;
    }
    return success;
}

outcome write_attribute(int fd, const record_store &store, const record_fields &fields) {
    const record_bytes value = bytes_of(store, fields);
    if (fsetxattr(fd, record_name, value.data(), value.size(), 0) != 0) {
        return failure_of("recording the rewrite");
    }
    return success;
}

outcome write_mark(int fd, const record_store &store, const record_fields &fields) {
    const auto bytes = mark_bytes(fields.mark);
    return pwrite_whole(fd, reinterpret_cast<const char *>(bytes.data()), bytes.size(),
                        mark_place(store, static_cast<off_t>(fields.length)));
}

} // namespace

bool attributes_unsupported(int error) {
    return error == ENOTSUP || error == ENOSYS;
}

std::array<unsigned char, record_mark_size> mark_bytes(std::uint64_t mark) {
    std::array<unsigned char, record_mark_size> bytes{};
    put(bytes.data(), mark);
    return bytes;
}

off_t mark_place(const record_store &store, off_t length) {
    const off_t mark = round_up(length, record_mark_size);
    return store.place == record_place::slots &&
                   mark % sector_size + record_mark_size + slots_size > sector_size
               ? round_up(mark, sector_size)
               : mark;
}

off_t record_bytes_past_mark(const record_store &store) {
    return store.place == record_place::slots ? slots_size : 0;
}

outcome read_record(int fd, off_t size, std::span<char> buffer, record_store &store,
                    record_fields &fields, bool &found) {
    store = record_store{};
    fields = record_fields{};
    found = false;
    std::array<unsigned char, record_size + 1> value{};
    std::size_t size_read = 0;
    const ssize_t got = fgetxattr(fd, record_name, value.data(), value.size());
    if (got >= 0) {
        size_read = static_cast<std::size_t>(got);
    } else if (errno == ENODATA) {
        return success;
    } else if (attributes_unsupported(errno)) {
        store.place = record_place::slots;
        record_bytes in_slot{};
        const outcome searched = find_slots(fd, size, buffer, in_slot, store.newest, found);
        if (failed(searched) || !found) {
            return searched;
        }
        std::copy(in_slot.begin(), in_slot.end(), value.begin());
        size_read = record_size;
    } else {
        return errno == ERANGE ? mismatch() : failure_of("reading the rewrite's record");
    }
    const auto &form = form_of(store);
    if (size_read != record_size || !std::equal(form.begin(), form.end(), value.begin())) {
        return mismatch();
    }
    fields = fields_of(value.data());
    found = true;
    return success;
}

outcome write_record(int fd, record_store &store, const record_fields &fields, off_t least_size) {
    if (store.place == record_place::attribute) {
        return write_attribute(fd, store, fields);
    }
    outcome done = check_size_at_least(fd, least_size);
    if (!failed(done)) {
        done = write_slot(fd, store, fields, store.newest + 1);
    }
    if (!failed(done)) {
        ++store.newest;
    }
    return done;
}

outcome flush_record_before_resize(int fd, const record_store &store) {
    return store.place == record_place::slots ? flush_bytes(fd) : success;
}

outcome remove_record(int fd, const record_store &store) {
    if (store.place == record_place::attribute && fremovexattr(fd, record_name) != 0 &&
        errno != ENODATA) {
        return failure_of("removing the rewrite's record");
    }
    return success;
}

outcome write_first_record(int fd, record_store &store, const record_fields &fields) {
    return store.place == record_place::attribute ? write_attribute(fd, store, fields) : success;
}

std::size_t first_bytes_from_the_mark(record_store &store, const record_fields &fields,
                                      std::span<unsigned char> bytes) {
    const auto size = static_cast<std::size_t>(record_mark_size + record_bytes_past_mark(store));
    std::fill(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size), 0);
    if (store.place == record_place::slots) {
        const slot first = slot_bytes(store, fields, 0);
        std::copy(first.begin(), first.end(), bytes.begin() + record_mark_size);
        store.newest = 0;
    } else {
        const auto mark = mark_bytes(fields.mark);
        std::copy(mark.begin(), mark.end(), bytes.begin());
    }
    return size;
}

outcome write_mark_after_first_record(int fd, const record_store &store,
                                      const record_fields &fields, off_t least_size) {
    if (store.place == record_place::attribute) {
        return success;
    }
    outcome done = flush_bytes(fd);
    if (!failed(done)) {
        done = check_size_at_least(fd, least_size);
    }
    // A file cut and grown again during that flush keeps its size, but not
    // the slots: zeros where they lay.
    slot found{};
    if (!failed(done)) {
        done = pread_whole(fd, reinterpret_cast<char *>(found.data()), found.size(),
                           slot_offset(static_cast<off_t>(fields.length), 0));
    }
    if (!failed(done) && found != slot_bytes(store, fields, 0)) {
        done = {"reading file", file_changed};
    }
    return failed(done) ? done : write_mark(fd, store, fields);
}

bool first_record_before_its_mark(const record_store &store) {
    return store.place == record_place::slots;
}

outcome write_record_with_new_mark(int fd, record_store &store, const record_fields &fields,
                                   off_t least_size) {
    outcome done = check_size_at_least(fd, least_size);
    if (failed(done)) {
        return done;
    }
    if (store.place == record_place::slots) {
        std::array<unsigned char, most_record_bytes_from_the_mark> bytes{};
        (void)first_bytes_from_the_mark(store, fields, bytes);
        const auto mark = mark_bytes(fields.mark);
        std::copy(mark.begin(), mark.end(), bytes.begin());
        done = pwrite_whole(fd, reinterpret_cast<const char *>(bytes.data()), bytes.size(),
                            mark_place(store, static_cast<off_t>(fields.length)));
        return failed(done) ? outcome{"recording the rewrite", done.error} : success;
    }
    done = write_mark(fd, store, fields);
    if (!failed(done)) {
        done = flush_bytes(fd);
    }
    if (!failed(done)) {
        done = check_size_at_least(fd, least_size);
    }
    return failed(done) ? done : write_attribute(fd, store, fields);
}

} // namespace quartet::letters
