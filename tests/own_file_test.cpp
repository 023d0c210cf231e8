// What counts as a change by another process: any difference in the size, the
// modification time or the change time, down to the nanosecond, as within
// one second on a file system whose clock ticks finely.
#include "own_file.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

using namespace quartet::letters;

namespace {

struct status_change {
    std::string name;
    void (*change)(struct stat &status);
    bool changed;
};

void PrintTo(const status_change &c, std::ostream *out) {
    *out << c.name;
}

class own_file_change : public testing::TestWithParam<status_change> {};

TEST_P(own_file_change, is_seen_exactly) {
    struct stat before {};
    before.st_size = 4096;
    before.st_mtim = {1700000000, 250000000};
    before.st_ctim = {1700000001, 500000000};
    struct stat now = before;
    GetParam().change(now);
    EXPECT_EQ(changed_between(before, now), GetParam().changed);
}

INSTANTIATE_TEST_SUITE_P(
    fields, own_file_change,
    testing::Values(
        status_change{"nothing", [](struct stat &) {}, false},
        status_change{"size", [](struct stat &s) { s.st_size += 1; }, true},
        status_change{"modification_second", [](struct stat &s) { s.st_mtim.tv_sec += 1; }, true},
        status_change{"modification_nanosecond", [](struct stat &s) { s.st_mtim.tv_nsec += 1; },
                      true},
        status_change{"change_second", [](struct stat &s) { s.st_ctim.tv_sec += 1; }, true},
        status_change{"change_nanosecond", [](struct stat &s) { s.st_ctim.tv_nsec += 1; }, true},
        // Fields that another process's write does not touch.
        status_change{"access_time", [](struct stat &s) { s.st_atim.tv_sec += 1; }, false}),
    [](const testing::TestParamInfo<status_change> &param_info) { return param_info.param.name; });

} // namespace
