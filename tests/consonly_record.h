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

// The R of the file's record: how many bytes of the text the run had read
// and filtered into the file's start; the record's fields are 8 bytes each,
// lowest first, after the form: W, then R. Zero when the record is missing
// or too short to say.
inline std::size_t read_so_far(const std::string &path) {
    unsigned char value[64];
    const ssize_t size = getxattr(path.c_str(), record_name, value, sizeof value);
    if (size < 24) {
        return 0;
    }
    std::size_t read = 0;
    for (int i = 7; i >= 0; --i) {
        read = read << 8 | value[16 + i];
    }
    return read;
}

// What a file left by a run cut short stands for, when the run was given
// text: its first R bytes filtered, then the rest, as the record says;
// without a record, the file as it is.
inline std::string text_the_file_stands_for(const std::string &path, const std::string &text,
                                            const std::string &file_as_it_is) {
    if (!has_record(path)) {
        return file_as_it_is;
    }
    const std::size_t read = read_so_far(path);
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
