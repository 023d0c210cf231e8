// vuvezeruz TEXT: traces every byte the scanner examines in TEXT, then prints
// how many integer tokens it holds.
#include "int_split.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Everything written so far must have reached standard output; a run whose
// output was lost must not look like a success.
bool output_written() {
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) {
        return true;
    }
    // Nothing is left to tell a failure to when standard error fails too.
    (void)std::fprintf(stderr, "vuvezeruz: write error: %s\n", std::strerror(errno));
    return false;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        const char *invoked_as = argc > 0 && argv[0] != nullptr ? argv[0] : "vuvezeruz";
        std::printf("Usage: %s <string>\n", invoked_as);
        output_written();
        return -1;
    }
    const int32_t count = int_count_from_str(argv[1]);
    std::printf("%d ints\n", count);
    return output_written() ? 0 : 1;
}
