// libFuzzer target for the scanner. On every input it checks what holds
// whatever the text:
// - int_list_from_str gives null exactly when the text is rejected, and
//   otherwise an array whose length is int_count_from_str's count;
// - the count never exceeds the number of blanks;
// - the trace is one exact line per examined byte: every byte of an accepted
//   text, up to and including the rejecting byte of a rejected one;
// - the counts, the values and where the walk stops agree with a plain model of
//   the rules written apart from the scanner (split_model.h);
// - nothing leaks (LeakSanitizer, at the fuzzer's exit and periodically);
// and all of it for every form of the scanner this processor runs.
// The trace goes to a memory file standing in for standard output, so the
// fuzzer's own report (on standard error) stays readable.
#include "int_split.h"

#include "expected_trace.h"
#include "scan.h"
#include "split_model.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace quartet::split;

namespace {

// Standard output becomes a memory file once; each call's trace is taken from
// it and the file emptied for the next.
void trace_to_memory() {
    static const bool redirected = [] {
        const int memory = memfd_create("trace", 0);
        if (memory < 0 || dup2(memory, STDOUT_FILENO) < 0) {
            std::abort();
        }
        close(memory);
        return true;
    }();
    (void)redirected;
}

std::string take_trace() {
    if (std::fflush(stdout) != 0) {
        std::abort();
    }
    std::string trace;
    char chunk[65536];
    off_t offset = 0;
    ssize_t got = 0;
    while ((got = pread(STDOUT_FILENO, chunk, sizeof chunk, offset)) > 0) {
        trace.append(chunk, static_cast<std::size_t>(got));
        offset += got;
    }
    if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) {
        std::abort();
    }
    return trace;
}

void check(bool holds, const char *what) {
    if (!holds) {
        // The abort that follows is the finding, whether or not this line gets out.
        (void)std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

void check_form(const std::string &scanned, const model_result &expected) {
    const int32_t count = int_count_from_str(scanned.c_str());
    const std::string count_trace = take_trace();
    int32_t *values = int_list_from_str(scanned.c_str());
    const std::string list_trace = take_trace();

    std::size_t blanks = 0;
    for (const char c : scanned) {
        blanks += c == ' ' ? 1 : 0;
    }
    check(count >= 0 && static_cast<std::size_t>(count) <= blanks, "count within the blanks");
    check((values == nullptr) == !expected.accepted, "null exactly when rejected");
    check(static_cast<std::size_t>(count) == expected.tokens.size(), "count as the rules give it");
    if (values != nullptr) {
        for (std::size_t i = 0; i < expected.tokens.size(); ++i) {
            check(values[i] == expected.tokens[i], "token values as the rules give them");
        }
    }
    std::free(values);
    const std::string trace = expected_trace(scanned, expected.examined);
    check(count_trace == trace, "one exact trace line per examined byte");
    check(list_trace == trace, "the list prints the same trace as the count");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    trace_to_memory();
    // The scanner reads a NUL-terminated text: the input up to its first NUL.
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string scanned = text.substr(0, text.find('\0'));
    const model_result expected = model(scanned);
    for (const scan_form &form : scan_forms()) {
        if (form.runs()) {
            check(use_scan_form(form.name), "a form that runs can be chosen");
            check_form(scanned, expected);
        }
    }
    return 0;
}
