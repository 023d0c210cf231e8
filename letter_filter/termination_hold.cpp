#include "termination_hold.h"

#include <initializer_list>

namespace quartet::letters {

void hold_termination(termination_hold &hold) {
    // Every signal, the real-time ones and those of this architecture alone
    // included, less the ones that do not end the process. The fault signals
    // are held too, when another process sends them: one that a fault of
    // this process raises is delivered at once all the same, as the kernel
    // does not let it wait.
    sigset_t ending;
    sigfillset(&ending);
    for (const int signal :
         {SIGKILL, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCHLD, SIGCONT, SIGURG, SIGWINCH}) {
        sigdelset(&ending, signal);
    }
    // Fails only for an invalid request, which this is not.
    (void)pthread_sigmask(SIG_BLOCK, &ending, &hold.before);
    hold.held = true;
}

void release_termination(termination_hold &hold) {
    if (hold.held) {
        hold.held = false;
        // A held signal is delivered here, before the call returns.
        (void)pthread_sigmask(SIG_SETMASK, &hold.before, nullptr);
    }
}

} // namespace quartet::letters
