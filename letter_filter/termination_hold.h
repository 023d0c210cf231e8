// Holding back every signal that would end the process while a change that
// must not stop halfway is made.
#pragma once

#include <csignal>

namespace quartet::letters {

struct termination_hold {
    sigset_t before;
    bool held = false;
};

// From here on, a signal whose default action ends the process waits instead:
// every one but SIGKILL, which cannot wait. A fault of the process itself
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) still ends it at once, as
// abort() does with SIGABRT; the same signals sent by another process wait.
// Signals that stop the process still stop it.
void hold_termination(termination_hold &hold);

// Lets a signal that arrived meanwhile take effect (ending the process as it
// would have), and restores the signal mask found by hold_termination; does
// nothing when nothing is held.
void release_termination(termination_hold &hold);

} // namespace quartet::letters
