#include "outcome.h"

#include "whole_io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace quartet::letters {

namespace {

const char *description(int error) {
    switch (error) {
    case file_changed:
        return "File changed during the run";
    case not_regular:
        return "Not a regular file";
    case content_past_size:
        return "Content past the file's size";
    case output_is_input:
        return "Output is the input file";
    case in_use:
        return "File in use by another run";
    case sealed:
        return "File sealed against changes";
    case record_mismatch:
        return "Record of an unfinished rewrite does not match the file";
    default:
        return std::strerror(error);
    }
}

} // namespace

bool for_want_of_room(const outcome &o) {
    return o.error == ENOSPC || o.error == EDQUOT || o.error == EFBIG;
}

outcome failure_of(const char *doing) {
    // Read at once, so call this before anything that may change errno, such as a close.
    return {doing, errno};
}

int tell(const outcome &o) {
    if (!failed(o)) {
        return 0;
    }
    // Put together here and written in one call, not by fprintf: on the
    // unbuffered standard error, stdio formats through 8 KiB of stack, more
    // than a small stack limit (ulimit -s 16) leaves.
    std::array<char, 256> line{};
    std::size_t size = 0;
    for (const char *part : {"Error while ", o.doing, ": ", description(o.error)}) {
        const std::size_t room = line.size() - 1 - size;
        const std::size_t length = std::min(std::strlen(part), room);
        std::memcpy(line.data() + size, part, length);
        size += length;
    }
    line[size++] = '\n';
    // Nothing is left to tell a failure to where standard error fails too.
    (void)write_output(STDERR_FILENO, line.data(), size);
    return 1;
}

} // namespace quartet::letters
