// consonly's whole run in process (the echo to /dev/null, the rewrite and the
// cut), on a text in the page cache, with each plan (threads and window size)
// and each filter form forced: medians of several rounds.
// Usage: in_place_bench [-m MiB] [-r rounds] [-d folder] [-f form,...] [-p THREADSxKiB,...]
// The folder defaults to $TMPDIR or /var/tmp, the forms to every one this
// processor runs, the plans to a range around the one consonly takes here.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "echo_and_drop_vowels.h"
#include "in_place_filter.h"
#include "vowel_filter.h"

using namespace quartet::letters;

namespace {

// Prints errno's message, so it has to be called before anything else can change errno.
[[noreturn]] void fail(const char *what) {
    std::perror(what);
    std::exit(1);
}

// Takes its own copy, so sorting leaves the caller's runs in order. Of an even number of values it
// gives the upper middle one, index 2 of 4. The list must not be empty, which main ensures by
// running at least one round.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Cuts the list at its commas and drops empty items: "a,,b" gives a and b, and an empty list gives
// nothing. A missing comma makes find return npos, which min turns into the list's end, so the
// last item needs no comma after it.
std::vector<std::string> split(const std::string &list) {
    std::vector<std::string> items;
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) {
            items.push_back(list.substr(at, comma - at));
        }
        at = comma + 1;
    }
    return items;
}

// Takes the first "model name" line and keeps what follows the colon and the blank after it;
// pop_back drops the newline that fgets leaves in. Without the file or such a line the default
// text stays.
std::string processor_model() {
    FILE *info = std::fopen("/proc/cpuinfo", "r");
    char line[512];
    std::string model = "unknown processor";
    while (info != nullptr && std::fgets(line, sizeof line, info) != nullptr) {
        const std::string_view text(line);
        if (text.rfind("model name", 0) == 0) {
            model = std::string(text.substr(text.find(':') + 2));
            model.pop_back();
            break;
        }
    }
    if (info != nullptr) {
        (void)std::fclose(info);
    }
    return model;
}

void make_text(const std::string &path, long mib) {
    const std::string line = "The quick brown fox jumps over the lazy dog; YES, every idea of an "
                             "OLD author is quite unusual. ";
    std::string chunk;
    while (chunk.size() < (std::size_t{1} << 20)) {
        chunk += line;
    }
    // Cut to exactly 1 MiB, so that writing the chunk mib times gives a text of mib MiB.
    chunk.resize(std::size_t{1} << 20);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (long i = 0; i < mib; ++i) {
        // A short write counts as a failure too, since the text would miss its length.
        if (fd < 0 || write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
            fail("writing the text");
        }
    }
    (void)close(fd);
}

// A fresh copy of the text, made in the kernel and flushed to the disk, as a
// file that has been there a while is: a durable run's flushes then write
// only what the run itself changes. The flush is the system call itself, so
// that a preloaded library that turns flushes off (eatmydata) leaves it be,
// and the kernel's writeback of earlier copies does not fall into the runs.
void copy(const std::string &from, const std::string &to) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const off_t length = in < 0 ? -1 : lseek(in, 0, SEEK_END);
    for (off_t at = 0; at < length;) {
        if (copy_file_range(in, &at, out, nullptr, static_cast<std::size_t>(length - at), 0) <= 0) {
            fail("copying the text");
        }
    }
    if (length < 0 || out < 0 || syscall(SYS_fsync, out) != 0) {
        fail("copying the text");
    }
    (void)close(in);
    (void)close(out);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One whole run of consonly on a fresh copy of the text, echoing to /dev/null.
double run_once(const std::string &text, const std::string &victim, in_place_plan plan) {
    // The rewrite changes its file, so each run needs a new copy. It is made before the clock
    // starts and stays out of the time.
    copy(text, victim);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) {
        fail("opening /dev/null");
    }
    const auto start = std::chrono::steady_clock::now();
    if (failed(echo_and_drop_vowels(victim.c_str(), null, plan, nullptr))) {
        fail("rewriting");
    }
    const double seconds = seconds_since(start);
    (void)close(null);
    return seconds;
}

} // namespace

int main(int argc, char **argv) {
    long mib = 256;
    int rounds = 7;
    const char *tmp = std::getenv("TMPDIR");
    std::string folder = tmp != nullptr ? tmp : "/var/tmp";
    std::vector<std::string> forms;
    const in_place_plan chosen = plan_for_this_process();
    std::vector<std::string> plans;
    for (const unsigned threads : {1U, 2U, 3U, chosen.threads}) {
        plans.push_back(std::to_string(threads) + "x" + std::to_string(chosen.window_size >> 10));
    }
    for (const unsigned kib : {64U, 128U}) {
        plans.push_back(std::to_string(chosen.threads) + "x" + std::to_string(kib));
    }
    plans.emplace_back("8x64");
    for (int option = 0; (option = getopt(argc, argv, "m:r:d:f:p:")) != -1;) {
        switch (option) {
        case 'm':
            mib = std::strtol(optarg, nullptr, 10);
            break;
        case 'r':
            rounds = std::max(static_cast<int>(std::strtol(optarg, nullptr, 10)), 1);
            break;
        case 'd':
            folder = optarg;
            break;
        case 'f':
            forms = split(optarg);
            break;
        case 'p':
            plans = split(optarg);
            break;
        default:
            return 2;
        }
    }
    if (forms.empty()) {
        for (const vowel_filter_form &form : vowel_filter_forms()) {
            if (form.runs()) {
                forms.emplace_back(form.name);
            }
        }
    }
    std::printf("%s, %u CPUs for this process; consonly's plan here: %u threads of %zu KiB, "
                "filter form %s\n%ld MiB text in %s, medians of %d rounds\n",
                processor_model().c_str(), processors_of_this_process(), chosen.threads,
                chosen.window_size >> 10, vowel_filter_form_in_use().name, mib, folder.c_str(),
                rounds);
    const std::string text = folder + "/in_place_bench.text";
    const std::string victim = folder + "/in_place_bench.victim";
    make_text(text, mib);
    for (const std::string &form : forms) {
        if (!use_vowel_filter_form(form.c_str())) {
            (void)std::fprintf(stderr, "no form %s runs here\n", form.c_str());
            continue;
        }
        for (const std::string &plan_name : plans) {
            char *end = nullptr;
            const auto threads = static_cast<unsigned>(std::strtoul(plan_name.c_str(), &end, 10));
            const auto kib =
                static_cast<unsigned>(*end == 'x' ? std::strtoul(end + 1, &end, 10) : 0);
            // The ring holds at least two windows.
            if (*end != '\0' || threads == 0 || threads > in_place_thread_limit || kib == 0 ||
                std::size_t{2} * (std::size_t{kib} << 10) > in_place_memory_size) {
                (void)std::fprintf(stderr,
                                   "no plan %s: THREADSxKiB, up to %u threads, a window of up "
                                   "to %zu KiB\n",
                                   plan_name.c_str(), in_place_thread_limit,
                                   in_place_memory_size >> 11);
                continue;
            }
            // Spinning as consonly's own plan does, where each thread has a
            // processor of its own.
            const in_place_plan plan{threads, std::size_t{kib} << 10,
                                     threads > 1 && threads <= processors_of_this_process()};
            std::vector<double> runs;
            runs.reserve(static_cast<std::size_t>(rounds));
            for (int round = 0; round < rounds; ++round) {
                runs.push_back(run_once(text, victim, plan));
            }
            std::printf("%-8s %2u threads x %4u KiB: %6.1f ms\n", form.c_str(), threads, kib,
                        median(runs) * 1e3);
        }
    }
    (void)unlink(text.c_str());
    (void)unlink(victim.c_str());
    return 0;
}
