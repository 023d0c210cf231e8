// consonly FILE: copies FILE's whole content to standard output, then rewrites
// FILE in place without its vowels (a e i o u y, in either case). Where an
// earlier run was cut short (a kill, a crash, a power cut, a full disk), the
// file's record tells which text the file stands for: the bytes that run
// already filtered, then the rest as it was. The echo is that text, and the
// rewrite finishes what the earlier run began.
//
// Nothing is lost when something fails: the rewrite begins only after the
// whole text has been written out (before that, a run only tidies what a run
// cut short left, and writes again what its record relies on), the file
// stays the same file (same inode, links, mode and owner) because it is
// rewritten where it lies, it is the run's own throughout (see own_file.h),
// and a signal that would end the process during the rewrite waits until
// the file is whole (see echo_and_drop_vowels.h).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <sys/types.h>
#include <unistd.h>

#include "echo_and_drop_vowels.h"
#include "in_place_filter.h"
#include "outcome.h"
#include "termination_hold.h"

static_assert(sizeof(off_t) == 8, "files past 2 GiB need 64-bit file offsets");

namespace quartet::letters {
namespace {

bool is_open(int fd) {
    return fcntl(fd, F_GETFD) >= 0;
}

// A closed standard input or error would be the descriptor the file is opened
// as, and a message meant for standard error would land in the file.
void fill_closed_standard_descriptors() {
    for (const int standard : {STDIN_FILENO, STDERR_FILENO}) {
        if (is_open(standard)) {
            continue;
        }
        const int null = open("/dev/null", O_RDWR | O_NOCTTY);
        if (null >= 0 && null != standard) {
            (void)dup2(null, standard);
            (void)close(null);
        }
    }
}

outcome consonly(const char *path, termination_hold &hold) {
    // With standard output closed, the file would be opened as descriptor 1
    // and the echo would land in the file itself.
    if (!is_open(STDOUT_FILENO)) {
        return failure_of("writing output");
    }
    return echo_and_drop_vowels(path, STDOUT_FILENO, plan_for_this_process(), &hold);
}

} // namespace
} // namespace quartet::letters

int main(int argc, char **argv) {
    using namespace quartet::letters;
    if (argc != 2) {
        std::puts("Usage: consonly <file>");
        std::exit(-1);
    }
    fill_closed_standard_descriptors();
    // A reader that goes away, or a limit on the size of the output file, must
    // be a reported failure, not a silent death.
    (void)std::signal(SIGPIPE, SIG_IGN);
    (void)std::signal(SIGXFSZ, SIG_IGN);
    termination_hold hold;
    // A failure is told before a held signal ends the run.
    const int status = tell(consonly(argv[1], hold));
    release_termination(hold);
    return status;
}
