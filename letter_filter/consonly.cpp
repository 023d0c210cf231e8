// consonly FILE: copies FILE's whole content to standard output, then rewrites
// FILE in place without its vowels (a e i o u y, in either case).
//
// Nothing is lost when something fails: the file is touched only after its
// whole former content has been written out, it stays the same file (same
// inode, links, mode and owner) because it is rewritten where it lies, it is
// the run's own throughout (see own_file.h), and a signal that would end the
// process during the rewrite waits until the file is whole.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <span>
#include <sys/types.h>
#include <unistd.h>

#include "in_place_filter.h"
#include "outcome.h"
#include "own_file.h"
#include "termination_hold.h"
#include "whole_io.h"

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

// Rewrites the file without its vowels and cuts it after the kept bytes.
outcome rewrite_without_vowels(const own_file &file, journal &record, std::span<char> memory) {
    const in_place_result filtered = filter_in_place(file, record, memory, plan_for_this_process());
    if (failed(filtered.result)) {
        return filtered.result;
    }
    return finish_rewrite(file, record, filtered.kept, filtered.wrote, memory);
}

// Echoes the text the file stands for (its content, or what a rewrite cut
// short left it standing for), then rewrites it; from the rewrite on, hold
// keeps any signal that would end the run waiting.
outcome echo_and_rewrite(const own_file &file, journal &record, termination_hold &hold) {
    char *memory =
        static_cast<char *>(std::aligned_alloc(in_place_memory_alignment, in_place_memory_size));
    if (memory == nullptr) {
        return failure_of("allocating memory");
    }
    const std::span<char> whole(memory, in_place_memory_size);
    outcome result = echo_text(record, STDOUT_FILENO, whole);
    if (!failed(result)) {
        hold_termination(hold);
        result = rewrite_without_vowels(file, record, whole);
    }
    std::free(memory);
    return result;
}

outcome echo_and_rewrite(own_file &file, termination_hold &hold) {
    journal record;
    const outcome opened = open_journal(file, record);
    if (failed(opened)) {
        return opened;
    }
    // An empty text needs neither an echo nor a rewrite, nor their memory.
    if (text_length(record) == 0 && !record.on_file) {
        return success;
    }
    return echo_and_rewrite(file, record, hold);
}

outcome consonly(const char *path, termination_hold &hold) {
    // With standard output closed, the file would be opened as descriptor 1
    // and the echo would land in the file itself.
    if (!is_open(STDOUT_FILENO)) {
        return failure_of("writing output");
    }
    return with_own_file(path, [&hold](own_file &file) { return echo_and_rewrite(file, hold); });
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
