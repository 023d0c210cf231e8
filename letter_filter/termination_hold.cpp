#include "termination_hold.h"

void hold_termination(termination_hold &hold) {
    sigset_t termination;
    sigemptyset(&termination);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&termination, signal);
    }
    // Fails only for an invalid request, which this is not.
    (void)sigprocmask(SIG_BLOCK, &termination, &hold.before);
}

void release_termination(const termination_hold &hold) {
    // A held signal is delivered here, before sigprocmask returns.
    (void)sigprocmask(SIG_SETMASK, &hold.before, nullptr);
}
