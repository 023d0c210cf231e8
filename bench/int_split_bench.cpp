// Throughput of the scanner, trace included, beside the printf-per-line walk.
// Standard output goes to /dev/null so that the cost measured is formatting and
// the stdio calls, not a terminal.
#include "int_split.h"
#include "printf_reference.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

// The longest single argument Linux passes to a program is 131071 bytes.
std::string longest_argument() {
    std::string text;
    while (text.size() < 131071) {
        text += "12 345 678 90 ";
    }
    text.resize(131071);
    return text;
}

template <typename Scan> void run_scan(benchmark::State &state, Scan scan) {
    const std::string text = longest_argument();
    for (auto _ : state) {
        benchmark::DoNotOptimize(scan(text.c_str()));
    }
    if (std::fflush(stdout) != 0) {
        state.SkipWithError("standard output failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}

void int_count_from_str_traced(benchmark::State &state) {
    run_scan(state, int_count_from_str);
}

void int_list_from_str_traced(benchmark::State &state) {
    run_scan(state, [](const char *text) {
        int32_t *values = int_list_from_str(text);
        const int32_t first = values != nullptr ? values[0] : 0;
        std::free(values);
        return first;
    });
}

void printf_per_line_reference(benchmark::State &state) {
    run_scan(state, printf_reference_count);
}

BENCHMARK(int_count_from_str_traced);
BENCHMARK(int_list_from_str_traced);
BENCHMARK(printf_per_line_reference);

} // namespace

int main(int argc, char **argv) {
    // The benchmark's own report goes to standard error, the trace to /dev/null.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::perror("/dev/null");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter report;
    report.SetOutputStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&report);
    benchmark::Shutdown();
    return 0;
}
