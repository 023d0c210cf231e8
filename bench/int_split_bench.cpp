// Throughput of the scanner, trace included, in each form this processor
// runs, beside the printf-per-line walk. Standard output goes to /dev/null so
// that the cost measured is formatting and the stdio calls, not a terminal.
#include "int_split.h"
#include "printf_reference.h"
#include "scan.h"

#include <benchmark/benchmark.h>
#include <cstdint>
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

// 24 MiB of random tokens: numbers of 1 to 9 digits, closed by one blank or
// two, and now and then the negated forms 7- and 5-5. Always the same text.
std::string random_tokens() {
    constexpr std::size_t size = std::size_t{24} << 20;
    std::string text;
    text.reserve(size + 32);
    std::uint64_t state = 0x9E3779B97F4A7C15U;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    while (text.size() < size) {
        const std::uint64_t draw = next();
        if (draw % 16 == 0) {
            text += draw % 32 == 0 ? "7-" : "5-5";
        } else {
            const auto digits = static_cast<int>(1 + draw / 16 % 9);
            text += static_cast<char>('1' + draw / 256 % 9);
            for (int i = 1; i < digits; ++i) {
                text += static_cast<char>('0' + next() % 10);
            }
        }
        text += draw / 4096 % 4 == 0 ? "  " : " ";
    }
    text.resize(size);
    return text;
}

template <typename Scan>
void run_scan(benchmark::State &state, const std::string &(*make_text)(), Scan scan) {
    const std::string &text = make_text();
    for (auto _ : state) {
        benchmark::DoNotOptimize(scan(text.c_str()));
    }
    if (std::fflush(stdout) != 0) {
        state.SkipWithError("standard output failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}

const std::string &longest_argument_text() {
    static const std::string text = longest_argument();
    return text;
}

const std::string &random_tokens_text() {
    static const std::string text = random_tokens();
    return text;
}

int32_t first_of_list(const char *text) {
    int32_t *values = int_list_from_str(text);
    const int32_t first = values != nullptr ? values[0] : 0;
    std::free(values);
    return first;
}

void printf_per_line_reference(benchmark::State &state, const std::string &(*make_text)()) {
    run_scan(state, make_text, printf_reference_count);
}

struct bench_text {
    const char *name;
    const std::string &(*make)();
};

constexpr bench_text texts[] = {{"longest_argument", longest_argument_text},
                                {"random_24_mib", random_tokens_text}};

// Each function in each form this processor runs, named function/form/text,
// then the printf walk on each text.
void register_benchmarks() {
    for (const bench_text &text : texts) {
        for (const quartet::split::scan_form &form : quartet::split::scan_forms()) {
            if (!form.runs()) {
                continue;
            }
            const char *form_name = form.name;
            const auto with_form = [form_name, &text](auto scan) {
                return [form_name, &text, scan](benchmark::State &state) {
                    if (!quartet::split::use_scan_form(form_name)) {
                        state.SkipWithError("the form does not run here");
                        return;
                    }
                    run_scan(state, text.make, scan);
                };
            };
            const std::string suffix = std::string("/") + form_name + "/" + text.name;
            benchmark::RegisterBenchmark(("int_count_from_str" + suffix).c_str(),
                                         with_form(int_count_from_str));
            benchmark::RegisterBenchmark(("int_list_from_str" + suffix).c_str(),
                                         with_form(first_of_list));
        }
        benchmark::RegisterBenchmark(
            (std::string("printf_per_line_reference/") + text.name).c_str(),
            printf_per_line_reference, text.make);
    }
}

} // namespace

int main(int argc, char **argv) {
    // The benchmark's own report goes to standard error, the trace to /dev/null.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::perror("/dev/null");
        return 1;
    }
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter report;
    report.SetOutputStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&report);
    benchmark::Shutdown();
    return 0;
}
