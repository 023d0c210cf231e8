// The record that consonly keeps in a file's attribute during a rewrite, as
// the tests read it: whether there is one, and the text the file stands for.
#pragma once

#include "vowel_texts.h"

#include <cerrno>
#include <cstddef>
#include <string>
#include <sys/xattr.h>

inline constexpr const char *record_name = "user.consonly";

inline bool has_record(const std::string &path) {
    char value[64];
    return getxattr(path.c_str(), record_name, value, sizeof value) >= 0 || errno != ENODATA;
}

// The field of the file's record at byte `at`: 8 bytes, lowest first. Zero
// when the record is missing or too short to say.
inline std::size_t record_field(const std::string &path, int at) {
    unsigned char value[64];
    const ssize_t size = getxattr(path.c_str(), record_name, value, sizeof value);
    if (size < at + 8) {
        return 0;
    }
    std::size_t field = 0;
    for (int i = 7; i >= 0; --i) {
        field = field << 8 | value[at + i];
    }
    return field;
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
// also what another process appended and the run moved behind them; without
// a record, the file as it is.
inline std::string text_the_file_stands_for(const std::string &path, const std::string &text,
                                            const std::string &file_as_it_is) {
    if (!has_record(path)) {
        return file_as_it_is;
    }
    const std::size_t read = read_so_far(path);
    if (read > text.size()) {
        return file_as_it_is;
    }
    if (read == text.size()) {
        return file_as_it_is.substr(0, written_so_far(path));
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
