// A power cut or a kernel crash at any instant of a run, or in the seconds
// after it, leaves a file that the next run finishes exactly. A run's changes
// of the file and its flushes are logged in order; every state that a file
// system could leave on the disk after a crash at any point of that log is
// made, and the next run on each must echo exactly the text the state stands
// for, leave it without vowels, exit 0 and leave no record.
//
// What a crash keeps, the model of a file system that honours flushes:
// - every change made before the last fsync;
// - the bytes and size of every write made before the last fdatasync, and
//   every change of the attribute or the size made before such a write past
//   the end, as the file system cannot make the size durable without them;
// - of the attribute's changes and cuts since, a prefix, in the order they
//   were made;
// - of the writes since, any subset, each one torn at a block boundary
//   into parts kept apart, as a kill between two pages of one write or the
//   disk's own order of blocks may leave them; a write past the end only with
//   every change of the attribute or the size made before it, and a write
//   into what a cut that grew the file added only with that cut.
// The subsets tried are bounded: none, all, each part alone, and all but each
// part; states that come out alike are run once.
#include "change_log_reader.h"
#include "consonly_record.h"
#include "consonly_support.h"
#include "rewrite_fixture.h"
#include "rewrite_texts.h"
#include "run_program.h"
#include "temp_dir.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A file as a crash may leave it: its bytes, and its record if any.
struct file_image {
    std::string content;
    std::optional<std::string> record;
};

void apply(file_image &image, const change &c, std::size_t from = 0,
           std::size_t to = std::string::npos) {
    switch (c.kind) {
    case change_write: {
        const std::string part = c.bytes.substr(from, to - from);
        const std::size_t at = static_cast<std::size_t>(c.offset) + from;
        if (image.content.size() < at + part.size()) {
            image.content.resize(at + part.size(), '\0');
        }
        image.content.replace(at, part.size(), part);
        break;
    }
    case change_set_record:
        image.record = c.bytes;
        break;
    case change_remove_record:
        image.record.reset();
        break;
    case change_cut:
        image.content.resize(static_cast<std::size_t>(c.offset), '\0');
        break;
    case change_flush_bytes:
    case change_flush_all:
        break;
    }
}

bool is_metadata(const change &c) {
    return c.kind == change_set_record || c.kind == change_remove_record || c.kind == change_cut;
}

// A part of a write: the bytes [from, to) of change index.
struct write_part {
    std::size_t index;
    std::size_t from;
    std::size_t to;
};

constexpr std::size_t block_size = 4096;

// Where a write is torn: at the block boundary inside it nearest its middle,
// as a byte count from its start; 0 for a write inside one block.
std::size_t tear_of(const change &c) {
    const auto offset = static_cast<std::size_t>(c.offset);
    const std::size_t end = offset + c.bytes.size();
    const std::size_t first = (offset / block_size + 1) * block_size;
    if (first >= end) {
        return 0;
    }
    const std::size_t last = (end - 1) / block_size * block_size;
    const std::size_t middle =
        (offset + c.bytes.size() / 2 + block_size / 2) / block_size * block_size;
    return std::clamp(middle, first, last) - offset;
}

// Calls visit on every state the model gives for a crash at every point of
// changes, made on a file that held before, from point first_point on.
void for_each_crash_state(const std::string &before, const std::vector<change> &changes,
                          const std::function<void(const file_image &)> &visit,
                          std::size_t first_point = 0) {
    // Whether each write went past the file's end as it then was; for a
    // write that lies inside the file only as a cut that grew it left it, that
    // cut, which must be kept for the write to be; and whether each cut grew
    // the file.
    std::vector<bool> extends(changes.size(), false);
    std::vector<std::size_t> needs_growth(changes.size(), changes.size());
    std::vector<bool> grows(changes.size(), false);
    {
        file_image image{before, std::nullopt};
        // The growing cuts so far, with the size each found.
        std::vector<std::pair<std::size_t, std::size_t>> growths;
        // The file's size at the last flush: a write past it grows the size
        // on the disk, as a write past the end does, even where an earlier
        // write not yet flushed (a run's, killed since) made the file reach
        // there in memory.
        std::size_t flushed_size = before.size();
        for (std::size_t i = 0; i < changes.size(); ++i) {
            const change &c = changes[i];
            const std::size_t end = static_cast<std::size_t>(c.offset) + c.bytes.size();
            if (c.kind == change_flush_bytes || c.kind == change_flush_all) {
                flushed_size = image.content.size();
            }
            extends[i] =
                c.kind == change_write && (end > image.content.size() || end > flushed_size);
            grows[i] =
                c.kind == change_cut && static_cast<std::size_t>(c.offset) > image.content.size();
            if (grows[i]) {
                growths.emplace_back(i, image.content.size());
            }
            if (c.kind == change_write && !extends[i]) {
                for (auto g = growths.rbegin(); g != growths.rend(); ++g) {
                    if (end > g->second) {
                        needs_growth[i] = g->first;
                        break;
                    }
                }
            }
            apply(image, c);
        }
    }
    for (std::size_t point = first_point; point <= changes.size(); ++point) {
        // Changes [0, synced) are durable, and so are the writes before flushed.
        std::size_t synced = 0;
        std::size_t flushed = 0;
        for (std::size_t i = 0; i < point; ++i) {
            if (changes[i].kind == change_flush_all) {
                synced = flushed = i + 1;
            } else if (changes[i].kind == change_flush_bytes) {
                flushed = i + 1;
            }
        }
        std::vector<std::size_t> metadata;
        for (std::size_t i = synced; i < point; ++i) {
            if (is_metadata(changes[i])) {
                metadata.push_back(i);
            }
        }
        const auto metadata_before = [&](std::size_t index) {
            return static_cast<std::size_t>(std::count_if(
                metadata.begin(), metadata.end(), [&](std::size_t m) { return m < index; }));
        };
        // A flushed write past the end holds the metadata before it, and a
        // flushed cut that grew the file, itself too, as does a flushed write
        // that lies in what it grew.
        std::size_t least_metadata = 0;
        const auto hold = [&](std::size_t count) {
            least_metadata = std::max(least_metadata, count);
        };
        for (std::size_t i = synced; i < flushed; ++i) {
            if (extends[i]) {
                hold(metadata_before(i));
            }
            if (grows[i]) {
                hold(metadata_before(i) + 1);
            }
            if (needs_growth[i] < changes.size() && needs_growth[i] >= synced) {
                hold(metadata_before(needs_growth[i]) + 1);
            }
        }
        for (std::size_t kept_metadata = least_metadata; kept_metadata <= metadata.size();
             ++kept_metadata) {
            std::vector<write_part> parts;
            for (std::size_t i = flushed; i < point; ++i) {
                const change &c = changes[i];
                const bool growth_lost = needs_growth[i] < changes.size() &&
                                         needs_growth[i] >= synced &&
                                         metadata_before(needs_growth[i]) >= kept_metadata;
                if (c.kind != change_write || growth_lost ||
                    (extends[i] && metadata_before(i) > kept_metadata)) {
                    continue;
                }
                const std::size_t tear = tear_of(c);
                if (tear > 0) {
                    parts.push_back({i, 0, tear});
                    parts.push_back({i, tear, c.bytes.size()});
                } else {
                    parts.push_back({i, 0, c.bytes.size()});
                }
            }
            // Each subset tried, as a mask of parts kept.
            std::vector<std::vector<bool>> subsets;
            subsets.emplace_back(parts.size(), false);
            subsets.emplace_back(parts.size(), true);
            for (std::size_t p = 0; p < parts.size(); ++p) {
                subsets.emplace_back(parts.size(), false);
                subsets.back()[p] = true;
                subsets.emplace_back(parts.size(), true);
                subsets.back()[p] = false;
            }
            for (const std::vector<bool> &kept : subsets) {
                file_image image{before, std::nullopt};
                std::size_t next_part = 0;
                for (std::size_t i = 0; i < point; ++i) {
                    const change &c = changes[i];
                    const bool durable = i < synced || (c.kind == change_write && i < flushed);
                    const bool metadata_kept = is_metadata(c) && metadata_before(i) < kept_metadata;
                    if (durable || metadata_kept) {
                        apply(image, c);
                    }
                    for (; next_part < parts.size() && parts[next_part].index == i; ++next_part) {
                        if (kept[next_part]) {
                            apply(image, c, parts[next_part].from, parts[next_part].to);
                        }
                    }
                }
                visit(image);
            }
        }
    }
}

struct crash_case {
    std::string name;
    std::string (*text)();
    unsigned processors;
    // A fault of the logged run, such as a disk full from some write on.
    std::string fault;
    std::vector<std::string> environment;
    // Whether the runs see no user attributes, as on ramfs or vfat: the
    // record then lies in the file, and its changes are writes like any.
    bool in_file = false;
    // How many times the line that another process appends comes at once.
    int lines = 1;
};

void PrintTo(const crash_case &c, std::ostream *out) {
    *out << c.name;
}

class consonly_crash : public rewrite_test<crash_case> {
  protected:
    // The faults of every run: none, or no user attributes.
    static std::string attributes_fault() {
        return GetParam().in_file ? ",no-xattr" : "";
    }

    // What another process appends during the logged run, where it does.
    static std::string appended_text() {
        std::string lines;
        for (int i = 0; i < GetParam().lines; ++i) {
            lines += appended_line;
        }
        return lines;
    }

    // Runs consonly on the file as it is, with the row's faults and those
    // given, its changes added to the log.
    program_result logged(const std::string &faults, const std::vector<std::string> &environment) {
        run_options options = with_faults("log-changes" + attributes_fault() + faults);
        options.environment.insert(options.environment.end(), environment.begin(),
                                   environment.end());
        options.environment.push_back("QUARTET_FAULT_LOG=" + dir.path("log"));
        options.environment.push_back("QUARTET_FAULT_LOG_OF=" + dir.path("text"));
        options.environment.push_back("QUARTET_FAULT_LINES=" + std::to_string(GetParam().lines));
        options.processors = GetParam().processors;
        options.stdout_path = "/dev/null";
        return run_program(consonly(), {dir.path("text")}, options);
    }

    // The text anew, with no record and no log of an earlier round.
    void start_afresh() {
        (void)removexattr(dir.path("text").c_str(), record_name);
        write_file(dir.path("text"), text);
        (void)unlink(dir.path("log").c_str());
    }

    // The run whose changes are logged; the log, with its flushes or without.
    std::vector<change> logged_run(bool with_flushes) {
        write_file(dir.path("text"), text);
        (void)unlink(dir.path("log").c_str());
        const program_result result =
            logged(GetParam().fault.empty() ? "" : "," + GetParam().fault, GetParam().environment);
        EXPECT_EQ(result.status, GetParam().fault.empty() ? 0 : 1) << result.err;
        std::vector<change> changes = read_log(dir.path("log"));
        if (!with_flushes) {
            std::erase_if(changes, [](const change &c) {
                return c.kind == change_flush_bytes || c.kind == change_flush_all;
            });
        }
        return changes;
    }

    // Where the record lies in the file, its first slots are a write past the
    // text like another process's append: a crash may keep the append and
    // lose the slots, and the file is then its text, zeros and the line,
    // which nothing tells from a text that ends so.
    bool first_slots_lost(const std::string &content) const {
        const std::size_t zeros = content.size() - text.size() - appended_text().size();
        return GetParam().in_file && content.size() > text.size() + appended_text().size() &&
               content == text + std::string(zeros, '\0') + appended_text();
    }

    // What the next run leaves wrong on the state, or "" when it finishes it.
    std::string next_run_on(const file_image &image) {
        const std::string file = dir.path("state");
        write_file(file, image.content);
        if (image.record) {
            if (setxattr(file.c_str(), record_name, image.record->data(), image.record->size(),
                         0) != 0) {
                return "its record cannot be set";
            }
        } else {
            (void)removexattr(file.c_str(), record_name);
        }
        const std::string stands_for = text_the_file_stands_for(file, text, image.content);
        // With no record, the next run is a run of its own on the file as it
        // is; with one whose rewrite is done and cut, the file is its result,
        // which the next run leaves as it is.
        const bool afresh = !has_record(file);
        const bool cut_done = has_record(file) && read_so_far(file) == record_field(file, 24) &&
                              written_so_far(file) == image.content.size();
        if ((afresh || cut_done) && stands_for != text && stands_for != expected &&
            stands_for != expected + appended_text() && !first_slots_lost(stands_for)) {
            return "without a record, the file is neither the text nor its end";
        }
        // A line that another process appended during the logged run, where
        // the state holds it: kept behind the kept bytes, and told.
        const bool appended = !afresh && image.content.find(appended_text()) != std::string::npos;
        const std::string record = record_of(file);
        const std::size_t recorded_length = record_field(file, 24);
        // A record that says the line is moved (A = E) relies on its mark.
        const bool moved = has_record(file) && record_field(file, 48) == record_field(file, 56);
        // The finishing run's own flushes are not what is tested here.
        const program_result result =
            run_program(consonly(), {file}, with_faults("no-flush" + attributes_fault()));
        // A line appended just after the mark, kept by the crash while the
        // mark was lost, or moved over the mark before the record said so:
        // the file reaches past the text without the mark, as a file written
        // anew does, and is refused, untouched.
        const std::size_t mark_at = GetParam().in_file ? in_file_mark_offset(recorded_length)
                                                       : (recorded_length + 7) / 8 * 8;
        if (appended && !moved && !record.empty() && image.content.size() >= mark_at + 8 &&
            image.content.compare(mark_at, 8, record, 40, 8) != 0) {
            return result.err == "Error while checking file: Record of an unfinished rewrite "
                                 "does not match the file\n" &&
                           result.status == 1 && read_file(file) == image.content
                       ? ""
                       : "a file without its mark was not refused: " + result.err;
        }
        if (appended ? result.err != "Error while reading file: File changed during the run\n" ||
                           result.status != 1
                     : result.status != 0 || !result.err.empty()) {
            return "the next run failed: " + result.err;
        }
        if (result.out != stands_for) {
            return "the next run's echo is not the text the state stands for";
        }
        const std::string end = afresh     ? without_vowels(stands_for)
                                : cut_done ? stands_for
                                : appended ? expected + appended_text()
                                           : expected;
        if (read_file(file) != end || has_record(file)) {
            return "the next run left the file other than the text without vowels";
        }
        return "";
    }

    // Runs the next run on every crash state of the logged changes; returns
    // the number of states, and the first wrong one's fault in wrong.
    std::size_t check_states(const std::vector<change> &changes, std::string &wrong,
                             bool stop_at_wrong, std::size_t first_point = 0) {
        std::set<std::size_t> seen;
        std::size_t states = 0;
        for_each_crash_state(
            text, changes,
            [&](const file_image &image) {
                if ((stop_at_wrong && !wrong.empty()) ||
                    !seen.insert(std::hash<std::string>{}(image.content) ^
                                 (std::hash<std::string>{}(image.record.value_or("none")) << 1))
                         .second) {
                    return;
                }
                ++states;
                const std::string fault = next_run_on(image);
                if (!fault.empty() && wrong.empty()) {
                    wrong = fault + " (" + std::to_string(image.content.size()) + " bytes, " +
                            (image.record ? "a record" : "no record") + ")";
                }
            },
            first_point);
        return states;
    }
};

TEST_P(consonly_crash, at_any_instant_leaves_a_file_the_next_run_finishes) {
    const std::vector<change> changes = logged_run(true);
    ASSERT_FALSE(changes.empty());
    std::string wrong;
    const std::size_t states = check_states(changes, wrong, false);
    EXPECT_EQ(wrong, "") << "of " << states << " crash states";
    EXPECT_GT(states, changes.size() / 2);
}

// The same run with its flushes left out: some crash state must then be
// wrong, or the model would let anything pass.
TEST_P(consonly_crash, without_its_flushes_would_leave_a_wrong_state) {
    if (!GetParam().fault.empty()) {
        GTEST_SKIP() << "the control needs one run to the end";
    }
    std::string wrong;
    (void)check_states(logged_run(false), wrong, true);
    EXPECT_NE(wrong, "");
}

// A run killed just before one of its flushes, at each in turn, leaves
// bytes and records that only the kernel's memory holds; the run that
// finishes it relies on them, so it makes them durable before any write that
// they let land: a power cut at any instant of the two runs leaves a file
// that a third run finishes.
class consonly_crash_after_a_kill : public consonly_crash {};

TEST_P(consonly_crash_after_a_kill, leaves_a_file_the_next_run_finishes) {
    std::size_t states = 0;
    int flush = 1;
    for (;; ++flush) {
        start_afresh();
        if (logged(",kill-at-flush", {"QUARTET_FAULT_FLUSH=" + std::to_string(flush)}).signal !=
            SIGKILL) {
            break;
        }
        // The instants up to the kill are those of a run not killed.
        const std::size_t killed_at = read_log(dir.path("log")).size();
        const program_result finished = logged("", {});
        ASSERT_EQ(finished.status, 0) << finished.err;
        std::string wrong;
        states += check_states(read_log(dir.path("log")), wrong, true, killed_at + 1);
        ASSERT_EQ(wrong, "") << "killed at flush " << flush;
    }
    // The mark's flush and the cut's at least were tried.
    EXPECT_GE(flush, 3);
    EXPECT_GT(states, 0U);
}

// The runs of the suites that follow a run with the next one (a kill, then
// the finishing run; a failed flush, then the next run): many records and
// few, one thread and several, the record in the attribute and in the file.
std::vector<crash_case> runs_of_both_forms() {
    return {crash_case{"vowel_rich_threads", vowel_rich, 4, "", {}},
            crash_case{"vowel_poor_one_thread", vowel_poor, 1, "", {}},
            crash_case{"vowel_rich_threads_in_file", vowel_rich, 4, "", {}, true}};
}

std::string name_of(const testing::TestParamInfo<crash_case> &param_info) {
    return param_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(runs, consonly_crash_after_a_kill, testing::ValuesIn(runs_of_both_forms()),
                         name_of);

// A flush that fails, at each in turn, may leave the writes made since the
// flush before it in the kernel's memory alone, marked clean: Linux drops
// them from the disk's view and reports success to the next flush, which so
// does not write them. The run that finishes the file relies on what its
// record names (the mark, the slots, the saved bytes) only once it has
// written them again: a power cut at any instant of it leaves a file that a
// third run finishes.
class consonly_crash_after_a_failed_flush : public consonly_crash {};

TEST_P(consonly_crash_after_a_failed_flush, leaves_a_file_the_next_run_finishes) {
    std::size_t states = 0;
    int flush = 1;
    for (;; ++flush) {
        start_afresh();
        const program_result stopped =
            logged(",flush-eio", {"QUARTET_FAULT_FLUSH=" + std::to_string(flush)});
        if (stopped.status == 0) {
            break;
        }
        ASSERT_EQ(stopped.err, "Error while flushing file: Input/output error\n");
        const std::size_t failed_run = read_log(dir.path("log")).size();
        const program_result finished = logged("", {});
        ASSERT_EQ(finished.status, 0) << finished.err;
        std::vector<change> changes = read_log(dir.path("log"));
        // The failed flush is not logged: the writes after the last one
        // logged never reach the disk.
        std::size_t last_flush = 0;
        for (std::size_t i = 0; i < failed_run; ++i) {
            if (changes[i].kind == change_flush_bytes || changes[i].kind == change_flush_all) {
                last_flush = i + 1;
            }
        }
        std::size_t dropped = 0;
        for (std::size_t i = failed_run; i-- > last_flush;) {
            if (changes[i].kind == change_write) {
                changes.erase(changes.begin() + static_cast<std::ptrdiff_t>(i));
                ++dropped;
            }
        }
        std::string wrong;
        states += check_states(changes, wrong, true, failed_run - dropped + 1);
        ASSERT_EQ(wrong, "") << "failed at flush " << flush;
    }
    // The mark's flush and the cut's at least were tried.
    EXPECT_GE(flush, 3);
    EXPECT_GT(states, 0U);
}

INSTANTIATE_TEST_SUITE_P(runs, consonly_crash_after_a_failed_flush,
                         testing::ValuesIn(runs_of_both_forms()), name_of);

// A flush that fails, at each in turn, stops the run in one line with the
// record kept (but for the last, past the cut, where the record lies in the
// file): after a failed flush, Linux may drop the pages that failed and
// report success to the next one, so the run neither flushes again nor
// changes the file (the fault library aborts it if it does). The next run
// finishes the text that the file stands for.
class consonly_failed_flush : public consonly_crash {};

TEST_P(consonly_failed_flush, stops_the_run_and_the_next_finishes) {
    const std::string file = dir.path("text");
    int flush = 1;
    for (;; ++flush) {
        (void)removexattr(file.c_str(), record_name);
        write_file(file, text);
        run_options options = with_faults("flush-eio" + attributes_fault());
        options.environment.push_back("QUARTET_FAULT_FLUSH=" + std::to_string(flush));
        options.processors = GetParam().processors;
        options.stdout_path = "/dev/null";
        const program_result stopped = run_program(consonly(), {file}, options);
        if (stopped.status == 0 && stopped.err.empty()) {
            break;
        }
        const std::string at = "failed at flush " + std::to_string(flush);
        ASSERT_EQ(stopped.err, "Error while flushing file: Input/output error\n") << at;
        ASSERT_EQ(stopped.status, 1) << at;
        // A record kept in the file goes with the cut, whose flush may fail.
        ASSERT_TRUE(has_record(file) || (GetParam().in_file && read_file(file) == expected)) << at;
        const std::string stands_for = text_the_file_stands_for(file, text, read_file(file));
        const program_result next =
            run_program(consonly(), {file}, with_faults("none" + attributes_fault()));
        EXPECT_EQ(next.status, 0) << at << ": " << next.err;
        EXPECT_TRUE(next.out == stands_for) << at;
        EXPECT_TRUE(read_file(file) == expected) << at;
        EXPECT_FALSE(has_record(file)) << at;
        if (HasFailure()) {
            return;
        }
    }
    // The mark's flush and the cut's at least were tried.
    EXPECT_GE(flush, 3);
}

INSTANTIATE_TEST_SUITE_P(runs, consonly_failed_flush, testing::ValuesIn(runs_of_both_forms()),
                         name_of);

// A line appended at the save's copy, then another while the run flushes, at
// each of its flushes in turn, as another process might while a flush waits
// for the disk: both are kept behind the kept bytes, in order, and told. The
// finish's last flush comes after it moved the first line: the second, come
// meanwhile, is moved in turn.
TEST(consonly_appended_at_a_flush, is_kept) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    SKIP_WITHOUT_RECORDS(dir.path(""));
    const std::string text = vowel_rich();
    const std::string file = dir.path("text");
    const std::string line(appended_line);
    const std::string both_kept = without_vowels(text) + line + line;
    int flush = 1;
    for (;; ++flush) {
        (void)removexattr(file.c_str(), record_name);
        write_file(file, text);
        (void)unlink(dir.path("log").c_str());
        run_options options = with_faults("log-changes,grow-at-copy,grow-at-late-flush");
        options.environment.push_back("QUARTET_FAULT_FLUSH=" + std::to_string(flush));
        options.environment.push_back("QUARTET_FAULT_LOG=" + dir.path("log"));
        options.environment.push_back("QUARTET_FAULT_LOG_OF=" + file);
        options.stdout_path = "/dev/null";
        const program_result result = run_program(consonly(), {file}, options);
        const std::vector<change> changes = read_log(dir.path("log"));
        // The appends, at the file's end; the moves land before the text's.
        const auto appended = std::count_if(changes.begin(), changes.end(), [&](const change &c) {
            return c.kind == change_write && c.bytes == line &&
                   static_cast<std::size_t>(c.offset) >= text.size();
        });
        ASSERT_GE(appended, 1) << "no line appended at the save's copy";
        if (appended == 1) {
            break;
        }
        EXPECT_EQ(result.err, "Error while reading file: File changed during the run\n")
            << "at flush " << flush;
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(read_file(file) == both_kept)
            << "a line appended at flush " << flush << " is lost";
        if (HasFailure()) {
            return;
        }
    }
    // The mark's flush and the cut's at least were tried.
    EXPECT_GE(flush, 3);
}

INSTANTIATE_TEST_SUITE_P(
    runs, consonly_crash,
    testing::Values(
        crash_case{"vowel_rich_one_thread", vowel_rich, 1, "", {}},
        crash_case{"vowel_rich_threads", vowel_rich, 4, "", {}},
        crash_case{"vowel_poor_one_thread", vowel_poor, 1, "", {}},
        crash_case{"vowel_poor_threads", vowel_poor, 4, "", {}},
        crash_case{"vowels_first_threads", vowels_first, 4, "", {}},
        // Another process appends a line at the flush that follows the mark.
        crash_case{"line_appended_after_the_mark", vowel_rich, 4, "grow-at-flush", {}},
        // Lines longer than all the rewrite drops, staged past a new mark.
        crash_case{"lines_moved_over_the_mark",
                   [] { return std::string(4095, 'x') + "a\n"; },
                   1,
                   "grow-at-flush",
                   {},
                   false,
                   12},
        // The same over a text of few vowels, its saves large.
        crash_case{"lines_moved_over_the_mark_of_few_vowels",
                   vowel_poor,
                   4,
                   "grow-at-flush",
                   {},
                   false,
                   12},
        crash_case{"lines_moved_over_the_mark_of_few_vowels_in_file",
                   vowel_poor,
                   4,
                   "grow-at-flush",
                   {},
                   true,
                   12},
        // Lines appended past the extent as the finish begins, just before
        // its record, that end, moved, just where the new mark begins.
        crash_case{"lines_staged_up_to_the_mark",
                   [] { return std::string(4095, 'x') + "a\n"; },
                   1,
                   "grow-at-finish",
                   {},
                   false,
                   8},
        // Lines appended past the extent as the finish begins (as above),
        // over a text that dropped fewer bytes than they hold: staged past a
        // new mark beyond where they land, which lies past the old mark's
        // slots.
        crash_case{"lines_past_the_extent_moved_over_the_mark",
                   vowel_poor,
                   1,
                   "grow-at-finish",
                   {},
                   false,
                   12},
        crash_case{"lines_past_the_extent_moved_over_the_mark_in_file",
                   vowel_poor,
                   1,
                   "grow-at-finish",
                   {},
                   true,
                   12},
        // With nothing saved, no room to stage them: moved over the mark.
        crash_case{"lines_moved_over_a_mark_with_nothing_saved",
                   [] { return std::string(100, 'a'); },
                   1,
                   "grow-at-flush",
                   {},
                   false,
                   12},
        // Lines of more bytes than the saves' room holds, before the first
        // save and past the extent: moved over the mark, as above.
        crash_case{"lines_moved_over_a_mark_with_too_little_room",
                   [] { return "a" + std::string(299, 'x') + "\n"; },
                   1,
                   "grow-at-flush",
                   {},
                   false,
                   64},
        crash_case{"lines_past_the_extent_moved_over_a_mark_with_too_little_room",
                   [] { return "a" + std::string(299, 'x') + "\n"; },
                   1,
                   "grow-at-finish",
                   {},
                   false,
                   64},
        // Its mark would span two pages if it lay at the text's end.
        crash_case{"mark_at_a_page_end",
                   [] { return vowel_text(3 * quartet::letters::in_place_window_size + 4090); },
                   1,
                   "",
                   {}},
        crash_case{"full_disk_from_the_fifth_write",
                   vowel_rich,
                   1,
                   "nospace-from,fallocate-unsupported",
                   {"QUARTET_FAULT_NOSPACE_FROM=5"}},
        crash_case{"vowel_rich_threads_in_file", vowel_rich, 4, "", {}, true},
        crash_case{"vowel_poor_one_thread_in_file", vowel_poor, 1, "", {}, true},
        // Lines that cover both slots of a record kept in the file.
        crash_case{"lines_moved_over_the_mark_in_file",
                   [] { return std::string(4095, 'x') + "a\n"; },
                   1,
                   "grow-at-flush",
                   {},
                   true,
                   12}),
    name_of);

} // namespace
