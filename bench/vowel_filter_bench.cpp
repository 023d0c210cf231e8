// Each form of the vowel filter, in place on a window of English text, at the
// window sizes consonly might use.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vowel_filter.h"

using namespace quartet::letters;

namespace {

// Repeats the sentence up to exactly size bytes, cutting the last copy short, so both ways of
// filtering get the same text.
std::vector<char> sample_text(std::size_t size) {
    const std::string line = "The quick brown fox jumps over the lazy dog; YES, every idea of an "
                             "OLD author is quite unusual. ";
    std::vector<char> text(size);
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = line[i % line.size()];
    }
    return text;
}

// In place, as consonly filters its window.
void filter_in_place(benchmark::State &state, vowel_filter_form form) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::vector<char> original = sample_text(size);
    std::vector<char> window(size);
    for (auto _ : state) {
        // The filter overwrites its input, so the text is restored before each pass, off the
        // clock. Without this, later passes would meet text whose vowels are already gone.
        state.PauseTiming();
        std::memcpy(window.data(), original.data(), size);
        state.ResumeTiming();
        benchmark::DoNotOptimize(form.copy(window.data(), size, window.data()));
        benchmark::ClobberMemory();
    }
    // Counts the bytes read, not those kept, so the rate does not depend on how many vowels are
    // dropped.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
}

// To a separate buffer: the difference from filter_in_place is what the
// overlap of loads and stores costs.
void filter_apart(benchmark::State &state, vowel_filter_form form) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::vector<char> original = sample_text(size);
    std::vector<char> kept(size);
    for (auto _ : state) {
        // The source stays unchanged, so nothing needs restoring here. The target is as large as
        // the source, enough even if no byte were dropped.
        benchmark::DoNotOptimize(form.copy(original.data(), size, kept.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
}

} // namespace

int main(int argc, char **argv) {
    using runner = void (*)(benchmark::State &, vowel_filter_form);
    const std::pair<const char *, runner> ways[] = {{"filter_in_place/", filter_in_place},
                                                    {"filter_apart/", filter_apart}};
    for (const auto &[way, run] : ways) {
        for (const vowel_filter_form &form : vowel_filter_forms()) {
            // A form this processor cannot run is never registered, so no command-line filter can
            // select it.
            if (!form.runs()) {
                continue;
            }
            // Sizes run from 64 KiB to 1 MiB in steps of four: 64, 256 and 1024 KiB. Each arrives
            // in the function as state.range(0).
            benchmark::RegisterBenchmark((std::string(way) + form.name).c_str(), run, form)
                ->RangeMultiplier(4)
                ->Range(64 << 10, 1 << 20);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
