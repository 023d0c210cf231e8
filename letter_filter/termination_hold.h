// Holding back the signals that ask a process to end (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT) while a change that must not stop halfway is made.
#pragma once

#include <csignal>
#include <initializer_list>

struct termination_hold {
    sigset_t before;
};

// From here on, such a signal waits instead of ending the process.
void hold_termination(termination_hold &hold);

// Lets a signal that arrived meanwhile take effect (ending the process as it
// would have), and restores the signal mask found by hold_termination.
void release_termination(const termination_hold &hold);
