// The rewrite in process, with plans of every shape: one thread or many, more
// threads than windows, small windows so that the threads pass each other
// many times. Each must leave exactly the plain filter's result.
#include "in_place_filter.h"
#include "own_file.h"
#include "run_program.h"
#include "temp_dir.h"
#include "vowel_texts.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <sched.h>
#include <string>
#include <unistd.h>

using namespace quartet::letters;

namespace {

struct aligned_free {
    void operator()(char *memory) const {
        std::free(memory);
    }
};

std::unique_ptr<char, aligned_free> rewrite_memory() {
    return std::unique_ptr<char, aligned_free>(
        static_cast<char *>(std::aligned_alloc(in_place_memory_alignment, in_place_memory_size)));
}

// Rewrites the file at path as consonly does after its echo.
void rewrite_file(const std::string &path, in_place_plan plan) {
    own_file file;
    ASSERT_FALSE(failed(open_own_file(path.c_str(), file)));
    const auto memory = rewrite_memory();
    journal record;
    ASSERT_FALSE(failed(open_journal(file, record)));
    const in_place_result filtered =
        filter_in_place(file, record, {memory.get(), in_place_memory_size}, plan);
    EXPECT_FALSE(failed(filtered.result));
    // Bytes that stay where they lie are not written again.
    EXPECT_EQ(filtered.wrote, filtered.kept != length_of(file));
    EXPECT_FALSE(failed(finish_rewrite(file, record, filtered.kept, filtered.wrote,
                                       {memory.get(), in_place_memory_size})));
    EXPECT_FALSE(failed(close_own_file(file, success)));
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

// One thread for each processor the process may use, up to a few.
TEST(plan_for_this_process, follows_the_processors_it_may_use) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    const int processors = CPU_COUNT(&before);
    const in_place_plan plan = plan_for_this_process();
    EXPECT_EQ(plan.threads, std::min(static_cast<unsigned>(processors), in_place_most_threads));
    // Where there is one thread, no thread waits for another.
    EXPECT_EQ(plan.spin_first, plan.threads > 1);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(plan_for_this_process().threads, 1U);
    EXPECT_EQ(plan_for_this_process().window_size, in_place_window_size);
    EXPECT_FALSE(plan_for_this_process().spin_first);
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}

} // namespace
