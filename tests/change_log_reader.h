// The fault library's log of a run's changes of a file (change_log.h), read
// back in order.
#pragma once

#include "change_log.h"
#include "run_program.h"

#include <string>
#include <vector>

struct change {
    change_kind kind;
    long long offset;
    std::string bytes;
};

inline std::vector<change> read_log(const std::string &path) {
    const std::string log = read_file(path);
    std::vector<change> changes;
    for (std::size_t at = 0; at + sizeof(change_entry) <= log.size();) {
        change_entry entry{};
        log.copy(reinterpret_cast<char *>(&entry), sizeof entry, at);
        at += sizeof entry;
        const auto size = static_cast<std::size_t>(entry.size);
        changes.push_back(
            {static_cast<change_kind>(entry.kind), entry.offset, log.substr(at, size)});
        at += size;
    }
    return changes;
}
