// Where the file system keeps no user attributes, the record lies in two
// slots in the file that take turns, each with its number and a check sum:
// a slot whose write was cut short leaves the record before it whole in the
// other, and the next run goes on from that one, numbering its own records
// on from it, so that a run killed after them goes on from the newest again.
#include "change_log_reader.h"
#include "consonly_record.h"
#include "consonly_support.h"
#include "rewrite_texts.h"
#include "run_program.h"
#include "temp_dir.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

constexpr std::size_t slot_size = 80;

run_options in_file(const std::string &faults, unsigned processors = 1) {
    run_options options = with_faults("no-xattr" + faults);
    options.processors = processors;
    options.stdout_path = "/dev/null";
    return options;
}

run_options killed_at(long change) {
    run_options options = in_file(",kill-at");
    options.environment.push_back("QUARTET_FAULT_KILL_AT=" + std::to_string(change));
    return options;
}

// The changes of a whole run on text, numbered from 1 as the fault library's
// kill-at counts them: the flushes left out.
std::vector<change> changes_of_a_run(const temp_dir &dir, const std::string &text) {
    const std::string file = dir.path("logged");
    write_file(file, text);
    run_options options = in_file(",log-changes");
    options.environment.push_back("QUARTET_FAULT_LOG=" + dir.path("log"));
    options.environment.push_back("QUARTET_FAULT_LOG_OF=" + file);
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<change> changes = read_log(dir.path("log"));
    std::erase_if(changes, [](const change &c) {
        return c.kind == change_flush_bytes || c.kind == change_flush_all;
    });
    return changes;
}

// A record's write into one slot alone: the second record on.
bool is_slot_write(const change &c) {
    return c.kind == change_write && c.bytes.size() == slot_size &&
           c.bytes.compare(0, 8, "consonl3") == 0;
}

// The run that finishes a file left by runs on text: it echoes the text the
// file stands for, as the newest whole slot tells it (the text itself, or,
// once a run has cut the file, the text filtered), and leaves the text
// filtered.
void expect_finished(const temp_dir &dir, const std::string &file, const std::string &text) {
    const std::string stands_for = text_the_file_stands_for(file, text, read_file(file));
    run_options options = in_file("", 4);
    options.stdout_path = dir.path("echo");
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(read_file(dir.path("echo")) == stands_for) << "the echo is another text";
    EXPECT_TRUE(read_file(file) == without_vowels(text)) << "the file is not the text filtered";
    EXPECT_EQ(record_in_file(read_file(file)), "");
}

class consonly_slot_cut_short : public testing::TestWithParam<std::string (*)()> {};

// Killed just after each record's write into a slot, with that slot then
// torn as a write cut short leaves it: the next run finishes from the record
// before, whether it runs to its end, or is itself killed at each of its
// own changes in turn and a third run finishes.
TEST_P(consonly_slot_cut_short, is_gone_on_from_the_record_before) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    const std::string text = GetParam()();
    const std::vector<change> changes = changes_of_a_run(dir, text);
    const std::string file = dir.path("text");
    std::size_t slot_writes = 0;
    for (std::size_t index = 0; index < changes.size(); ++index) {
        if (!is_slot_write(changes[index])) {
            continue;
        }
        ++slot_writes;
        SCOPED_TRACE("killed after change " + std::to_string(index + 1));
        write_file(file, text);
        ASSERT_EQ(run_program(consonly(), {file}, killed_at(static_cast<long>(index) + 2)).signal,
                  SIGKILL);
        std::string torn = read_file(file);
        const auto at = static_cast<std::size_t>(changes[index].offset);
        // The run's own mark, drawn anew each run, is in it.
        ASSERT_EQ(torn.compare(at, 8, "consonl3"), 0);
        torn.replace(at + slot_size / 2, slot_size / 2, slot_size / 2, '\0');
        write_file(file, torn);
        expect_finished(dir, file, text);
        for (long change = 1;; ++change) {
            SCOPED_TRACE("the next run killed at its change " + std::to_string(change));
            write_file(file, torn);
            if (run_program(consonly(), {file}, killed_at(change)).signal != SIGKILL) {
                break;
            }
            expect_finished(dir, file, text);
        }
    }
    EXPECT_GE(slot_writes, 3U) << "the run wrote too few records for the slots to take turns";
}

// Texts that save, and one whose record moves on alone many times, so that
// a resumed run writes several records of its own into the slots.
INSTANTIATE_TEST_SUITE_P(texts, consonly_slot_cut_short,
                         testing::Values(&vowel_rich, &vowel_poor, &vowels_first),
                         [](const testing::TestParamInfo<std::string (*)()> &param_info) {
                             return param_info.param == &vowel_rich   ? "many_vowels"
                                    : param_info.param == &vowel_poor ? "few_vowels"
                                                                      : "vowels_first";
                         });

} // namespace
