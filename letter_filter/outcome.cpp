#include "outcome.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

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
    return {doing, errno};
}

int tell(const outcome &o) {
    if (!failed(o)) {
        return 0;
    }
    // Nothing is left to tell a failure to where standard error fails too.
    (void)std::fprintf(stderr, "Error while %s: %s\n", o.doing, description(o.error));
    return 1;
}

} // namespace quartet::letters
