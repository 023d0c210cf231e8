// The rewrite in process, with plans of every shape: one thread or many, more
// threads than windows, small windows so that the ring of windows goes round
// many times. Each must leave exactly the plain filter's result. And a run
// that is refused must leave nothing open behind it.
#include "consonly_record.h"
#include "echo_and_drop_vowels.h"
#include "run_program.h"
#include "temp_dir.h"
#include "vowel_texts.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quartet::letters;

namespace {

// Runs consonly's whole run on the file at path with plan, its echo dropped.
void rewrite_file(const std::string &path, in_place_plan plan) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    EXPECT_FALSE(failed(echo_and_drop_vowels(path.c_str(), null, plan, nullptr)));
    (void)close(null);
}

struct plan_case {
    unsigned threads;
    std::size_t window_size;
    bool spin_first = false;
};

void PrintTo(const plan_case &c, std::ostream *out) {
    *out << c.threads << " threads of " << c.window_size << " bytes"
         << (c.spin_first ? ", spinning first" : "");
}

class in_place_plans : public testing::TestWithParam<plan_case> {};

// Texts whose first vowel comes late, so that the first windows stay as they
// are, and texts without any.
TEST_P(in_place_plans, leave_the_plain_filters_result) {
    const plan_case &c = GetParam();
    const std::string texts[] = {
        random_bytes(300000, 3) + vowel_text(700001),
        std::string(5 * c.window_size + 17, 'x') + vowel_text(200000),
        std::string(3 * c.window_size + 5, 'z'),
        "Python\n",
    };
    for (const std::string &text : texts) {
        temp_dir dir;
        const std::string path = dir.path("text");
        write_file(path, text);
        rewrite_file(path, {c.threads, c.window_size, c.spin_first});
        EXPECT_TRUE(read_file(path) == without_vowels(text)) << text.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(
    plans, in_place_plans,
    testing::Values(plan_case{1, in_place_window_size}, plan_case{2, in_place_window_size},
                    plan_case{4, in_place_window_size}, plan_case{1, 4096}, plan_case{2, 4096},
                    plan_case{3, 4096}, plan_case{8, 4096}, plan_case{16, 4096},
                    plan_case{16, 65536}, plan_case{2, 4096, true},
                    plan_case{4, in_place_window_size, true}, plan_case{16, 4096, true}),
    [](const testing::TestParamInfo<plan_case> &param_info) {
        return std::to_string(param_info.param.threads) + "_threads_of_" +
               std::to_string(param_info.param.window_size) + "_bytes" +
               (param_info.param.spin_first ? "_spinning_first" : "");
    });

// How many descriptors this process has open.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for (auto entry = std::filesystem::directory_iterator("/proc/self/fd");
         entry != std::filesystem::directory_iterator(); ++entry) {
        ++count;
    }
    return count;
}

// A file that the run refuses, made at path: returns the descriptor it holds,
// closed once the run is over, or -1 for none; -2 where the file system
// keeps no user attributes, and -3 where the file could not be made.
struct refusal_case {
    std::string name;
    int (*make)(const std::string &path);
};

void PrintTo(const refusal_case &c, std::ostream *out) {
    *out << c.name;
}

class in_place_refusals : public testing::TestWithParam<refusal_case> {};

// A caller that runs many rewrites in process, as the fuzz target does, would
// run out of descriptors if a refused run left its file open; its memory,
// taken before the record is read, is LeakSanitizer's to watch.
TEST_P(in_place_refusals, leave_no_descriptor_open) {
    temp_dir dir;
    const std::string path = dir.path("text");
    const int held = GetParam().make(path);
    ASSERT_NE(held, -3) << "the file could not be made";
    if (held == -2) {
        GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";
    }
    const std::size_t before = open_descriptors();
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    const outcome result =
        echo_and_drop_vowels(path.c_str(), null, {1, in_place_window_size}, nullptr);
    (void)close(null);
    EXPECT_TRUE(failed(result));
    EXPECT_EQ(open_descriptors(), before);
    if (held >= 0) {
        (void)close(held);
    }
}

INSTANTIATE_TEST_SUITE_P(
    files, in_place_refusals,
    testing::Values(refusal_case{"missing", [](const std::string &) { return -1; }},
                    refusal_case{"a_folder",
                                 [](const std::string &path) {
                                     return mkdir(path.c_str(), 0700) == 0 ? -1 : -3;
                                 }},
                    refusal_case{"held_by_another_run",
                                 [](const std::string &path) {
                                     write_file(path, vowel_text(5000));
                                     const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                                     return flock(fd, LOCK_EX | LOCK_NB) == 0 ? fd : -3;
                                 }},
                    // Refused once the memory is taken.
                    refusal_case{"record_that_does_not_match",
                                 [](const std::string &path) {
                                     write_file(path, vowel_text(5000));
                                     if (!keeps_records(path)) {
                                         return -2;
                                     }
                                     const std::string record(64, 'x');
                                     return setxattr(path.c_str(), record_name, record.data(),
                                                     record.size(), 0) == 0
                                                ? -1
                                                : -3;
                                 }}),
    [](const testing::TestParamInfo<refusal_case> &param_info) { return param_info.param.name; });

} // namespace
