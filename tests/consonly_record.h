// The record that consonly keeps during a rewrite, as the tests read it:
// whether there is one, and the text the file stands for. It lies in the
// file's attribute, or, where the file system keeps no user attributes, in
// the file itself.
#pragma once

#include "run_program.h"
#include "vowel_texts.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/xattr.h>

inline constexpr const char *record_name = "user.consonly";

// The 8 bytes at `at` of bytes, lowest first.
inline std::uint64_t field_at(const std::string &bytes, std::size_t at) {
    std::uint64_t field = 0;
    for (std::size_t i = 8; i-- > 0;) {
        field = field << 8 | static_cast<unsigned char>(bytes[at + i]);
    }
    return field;
}

// Where the mark of a record kept in the file lies: at the text's length L
// rounded up to a multiple of 8, or to one of 512 where the mark and both
// slots would not fit in one sector of 512 bytes.
inline std::size_t in_file_mark_offset(std::uint64_t length) {
    constexpr std::uint64_t mark_and_slots = 8 + 2 * 80;
    std::uint64_t mark = (length + 7) / 8 * 8;
    if (mark % 512 + mark_and_slots > 512) {
        mark = (mark + 511) / 512 * 512;
    }
    return static_cast<std::size_t>(mark);
}

// A record kept in the file: two slots of 80 bytes just past the mark. Each
// slot holds the record's 64 bytes of form 3, its number, even in
// the first slot and odd in the second, and an FNV-1a sum of those 72 bytes.
// The newer of the whole slots holds the record. "" when there is none.
inline std::string record_in_file(const std::string &content) {
    constexpr std::size_t slot = 80;
    const auto whole = [&content](std::size_t at) {
        if (at + slot > content.size() || content.compare(at, 8, "consonl3") != 0) {
            return false;
        }
        std::uint64_t sum = 0xcbf29ce484222325;
        for (std::size_t i = 0; i < slot - 8; ++i) {
            sum = (sum ^ static_cast<unsigned char>(content[at + i])) * 0x100000001b3;
        }
        return sum == field_at(content, at + slot - 8);
    };
    for (std::size_t at = content.rfind("consonl3"); at != std::string::npos && at > 0;
         at = content.rfind("consonl3", at - 1)) {
        if (at % 8 != 0 || !whole(at)) {
            continue;
        }
        const std::uint64_t length = field_at(content, at + 24);
        const std::size_t first = in_file_mark_offset(length) + 8;
        std::string newer;
        std::uint64_t newest = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            const std::size_t place = first + i * slot;
            if (whole(place) && field_at(content, place + 24) == length &&
                field_at(content, place + 64) % 2 == i &&
                (newer.empty() || field_at(content, place + 64) > newest)) {
                newer = content.substr(place, 64);
                newest = field_at(content, place + 64);
            }
        }
        if (!newer.empty()) {
            return newer;
        }
    }
    return "";
}

// The file's record as it is, from its attribute or from its bytes; "" when
// it has none.
inline std::string record_of(const std::string &path) {
    char value[256];
    const ssize_t size = getxattr(path.c_str(), record_name, value, sizeof value);
    if (size >= 0) {
        return std::string(value, static_cast<std::size_t>(size));
    }
    return errno == ENODATA || errno == ENOTSUP ? record_in_file(read_file(path)) : "";
}

inline bool has_record(const std::string &path) {
    char value[256];
    if (getxattr(path.c_str(), record_name, value, sizeof value) >= 0 ||
        (errno != ENODATA && errno != ENOTSUP)) {
        return true;
    }
    return !record_in_file(read_file(path)).empty();
}

// The field of the file's record at byte `at`: 8 bytes, lowest first. Zero
// when the record is missing or too short to say.
inline std::size_t record_field(const std::string &path, std::size_t at) {
    const std::string record = record_of(path);
    return record.size() < at + 8 ? 0 : static_cast<std::size_t>(field_at(record, at));
}

// The W and R of the file's record, its first fields after the form: how
// many bytes at the file's start hold the filtered bytes of how many bytes of
// the text.
inline std::size_t written_so_far(const std::string &path) {
    return record_field(path, 8);
}
inline std::size_t read_so_far(const std::string &path) {
    return record_field(path, 16);
}

// What a file left by a run cut short stands for, when the run was given
// text: its first R bytes filtered, then the rest, as the record says; once
// the record has read the whole text, the file's first W bytes, which hold
// also what another process appended and the run moved behind them, then
// the S bytes appended that it staged, at A rounded up to 64 KiB; without a
// record, the file as it is.
inline std::string text_the_file_stands_for(const std::string &path, const std::string &text,
                                            const std::string &file_as_it_is) {
    if (!has_record(path)) {
        return file_as_it_is;
    }
    const std::size_t read = read_so_far(path);
    if (read == record_field(path, 24)) {
        const std::size_t staged = record_field(path, 32);
        const std::size_t staged_at = (record_field(path, 56) + 65535) / 65536 * 65536;
        return file_as_it_is.substr(0, written_so_far(path)) +
               (staged == 0 ? "" : file_as_it_is.substr(staged_at, staged));
    }
    if (read > text.size()) {
        return file_as_it_is;
    }
    return without_vowels(text.substr(0, read)) + text.substr(read);
}

// Whether the file system of path keeps user attributes.
inline bool keeps_records(const std::string &path) {
    return setxattr(path.c_str(), "user.quartet-test", "1", 1, 0) == 0 &&
           removexattr(path.c_str(), "user.quartet-test") == 0;
}

// Skips a test that needs the rewrite's record where the temporary folder's
// file system keeps no user attributes.
#define SKIP_WITHOUT_RECORDS(folder)                                                               \
    do {                                                                                           \
        if (!keeps_records(folder)) {                                                              \
            GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";         \
        }                                                                                          \
    } while (false)
