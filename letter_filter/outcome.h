// What a step of a run leaves to tell: nothing when it succeeded, or what it
// was doing when it failed, and why.
#pragma once

namespace quartet::letters {

struct outcome {
    // What was being done, such as "reading file"; null when nothing failed.
    const char *doing;
    // The system's error number, or one of the reasons below.
    int error;
};

inline constexpr outcome success{nullptr, 0};

// Reasons of this program's own, numbered past every system error number.
enum reason : int {
    file_changed = 4096,
    not_regular,
    content_past_size,
    output_is_input,
    in_use,
    record_mismatch,
    sealed,
};

inline bool failed(const outcome &o) {
    return o.doing != nullptr;
}

// Whether o failed for want of room: a full disk, a quota, a limit on the
// file's size (ulimit -f).
bool for_want_of_room(const outcome &o);

// The failure of what is being done, with errno as its reason.
outcome failure_of(const char *doing);

// Writes a failure to standard error as one line, "Error while <doing>:
// <reason>", in the form of perror; returns the exit status for o.
int tell(const outcome &o);

} // namespace quartet::letters
