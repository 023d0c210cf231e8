// The rewrite in process, with plans of every shape: one thread or many, more
// threads than windows, small windows so that the ring of windows goes round
// many times. Each must leave exactly the plain filter's result.
#include "echo_and_drop_vowels.h"
#include "run_program.h"
#include "temp_dir.h"
#include "vowel_texts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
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

} // namespace
