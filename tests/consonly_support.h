// What the tests of consonly share: the program, its fault library, and the
// texts it is run on.
#pragma once

#include "run_program.h"
#include "vowel_texts.h"

#include <algorithm>
#include <string>
#include <string_view>

#ifndef FAULT_LIBRARY
#error "FAULT_LIBRARY must name the built fault injection library"
#endif

inline std::string consonly() {
    return program_path("consonly");
}

// A run with the fault library preloaded and the faults it names armed.
inline run_options with_faults(const std::string &faults) {
    run_options options;
    options.environment = {"LD_PRELOAD=" FAULT_LIBRARY, "QUARTET_FAULT=" + faults};
    return options;
}

// What the fault library appends as another process would, in grow-at-pwrite,
// grow-at-flush, grow-at-late-flush and grow-at-copy.
constexpr std::string_view appended_line = "appended meanwhile\n";

// The fault library and AddressSanitizer's runtime claim the same calls.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WITHOUT_FAULT_LIBRARY()                                                               \
    GTEST_SKIP() << "the preloaded fault library and the sanitizer runtime claim the same calls"
#else
#define SKIP_WITHOUT_FAULT_LIBRARY() (void)0
#endif

// The faults that hold a call until the other threads wait see those waits
// through the calls the fault library replaces, which ThreadSanitizer's
// runtime, linked into the program, replaces first.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_WITHOUT_THREAD_HOLDS()                                                                \
    GTEST_SKIP() << "the sanitizer runtime replaces the calls that show a thread waiting"
#else
#define SKIP_WITHOUT_THREAD_HOLDS() (void)0
#endif

// The test's name for a list of faults.
inline std::string test_name(std::string faults) {
    std::replace(faults.begin(), faults.end(), '-', '_');
    std::replace(faults.begin(), faults.end(), ',', '_');
    return faults;
}
