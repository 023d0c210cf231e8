/*
 * Points fd 1 at a temporary file while body runs, then restores it and reads the file back.
 */
#include "capture_stdout.h"

#include <cstdio>
#include <stdexcept>
#include <unistd.h>

namespace {

void flush_stdout() {
    if (std::fflush(stdout) != 0) {
        throw std::runtime_error("cannot flush standard output");
    }
}

} // namespace

std::string capture_stdout(const std::function<void()> &body) {
    // Text buffered before the call would otherwise land in the sink.
    flush_stdout();
    std::FILE *sink = std::tmpfile();
    const int saved = dup(1);
    if (sink == nullptr || saved < 0 || dup2(fileno(sink), 1) < 0) {
        throw std::runtime_error("cannot redirect standard output");
    }
    body();
    // Must precede the restore, or text still buffered escapes the capture.
    flush_stdout();
    dup2(saved, 1);
    close(saved);
    std::string captured;
    // Writes through fd 1 moved the offset the sink shares.
    std::rewind(sink);
    char chunk[65536];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, sink)) > 0) {
        captured.append(chunk, got);
    }
    (void)std::fclose(sink); // read only; nothing of it is lost
    return captured;
}
