// A rewrite cut short at any instant, by SIGKILL or a full disk, leaves a file
// that the next run finishes exactly: that run echoes the text the file stands
// for, leaves it without vowels, exits 0 and leaves no record behind.
// A record that does not match the file is refused, with the file untouched.
#include "consonly_record.h"
#include "consonly_support.h"
#include "in_place_filter.h"
#include "journal.h"
#include "rewrite_fixture.h"
#include "rewrite_texts.h"
#include "run_program.h"
#include "temp_dir.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

using namespace quartet::letters;

namespace {

// The file's attribute that holds its record, or "" when it has none.
std::string attribute_of(const std::string &path) {
    char value[256];
    const ssize_t size = getxattr(path.c_str(), record_name, value, sizeof value);
    return size > 0 ? std::string(value, static_cast<std::size_t>(size)) : std::string();
}

void set_record_to(const std::string &path, const std::string &record) {
    if (record.empty()) {
        (void)removexattr(path.c_str(), record_name);
    } else {
        ASSERT_EQ(setxattr(path.c_str(), record_name, record.data(), record.size(), 0), 0);
    }
}

// A vowel in 40000 bytes over a few windows: saves nearly whole, as
// vowel_poor does, in fewer steps.
std::string few_vowels_short() {
    std::string text(3 * in_place_window_size + 1000, 'x');
    for (std::size_t at = 1234; at < text.size(); at += 40000) {
        text[at] = 'a';
    }
    return text;
}

std::string kept_start() {
    return std::string(2 * in_place_window_size, 'r') + vowel_text(2 * in_place_window_size + 1000);
}

// A window of vowels but for its last byte, then windows without any: the
// kept bytes of each later window end one byte past the window's own start,
// on a byte that only the save keeps, as the text is saved once for all.
std::string one_byte_past() {
    const std::size_t window = in_place_window_size;
    std::string text(window - 1, 'a');
    text.resize(8 * window, 'b');
    text += std::string(window - 1, 'x') + "z";
    return text + vowel_text(window / 2);
}

struct recovery_case {
    std::string name;
    std::string (*text)();
    unsigned processors;
    // Whether the runs see no user attributes, as on ramfs or vfat: the
    // record then lies in the file itself.
    bool in_file = false;
    // Faults of every run besides, such as a kernel that cannot copy within
    // a file, with the error QUARTET_FAULT_ERRNO names for them.
    std::string faults = {};
    std::string error = {};
};

void PrintTo(const recovery_case &c, std::ostream *out) {
    *out << c.name;
}

class consonly_cut_short : public rewrite_test<recovery_case> {
  protected:
    // A run killed just before its n-th change of the file; false when it
    // made fewer changes than that and ended as ever.
    bool killed_at(long n, const std::vector<std::string> &more_faults = {},
                   const std::vector<std::string> &environment = {}) {
        std::string faults = "kill-at";
        for (const std::string &fault : more_faults) {
            faults += "," + fault;
        }
        run_options options = with_case_faults(faults);
        options.environment.push_back("QUARTET_FAULT_KILL_AT=" + std::to_string(n));
        options.environment.insert(options.environment.end(), environment.begin(),
                                   environment.end());
        options.stdout_path = "/dev/null";
        const program_result result = run_program(consonly(), {file()}, options);
        if (result.signal == SIGKILL) {
            return true;
        }
        EXPECT_EQ(result.status, 0) << "step " << n << ": " << result.err;
        return false;
    }

    // The next run, as a user makes it: it echoes the text that the file
    // stands for (the first R bytes of the text filtered, then the rest, as
    // the record says; without a record, the file as it is, which is then the
    // text or its end result, nothing in between), leaves the file without
    // vowels, exits 0 and leaves no record.
    void expect_finished(const std::string &after) {
        if (has_record(file())) {
            ASSERT_LE(read_so_far(file()), text.size()) << after;
        }
        const std::string stands_for = text_the_file_stands_for(file(), text, read_file(file()));
        if (!has_record(file())) {
            EXPECT_TRUE(stands_for == text || stands_for == expected)
                << after << ": a file without a record is neither the text nor its end";
        }
        run_options options = plain_run();
        const program_result result = run_program(consonly(), {file()}, options);
        EXPECT_EQ(result.err, "") << after;
        EXPECT_EQ(result.status, 0) << after;
        EXPECT_TRUE(result.out == stands_for) << after << ": the echo is not the text";
        EXPECT_TRUE(read_file(file()) == expected)
            << after << ": the file is not its text filtered";
        EXPECT_FALSE(has_record(file())) << after;
    }

    std::string file() const {
        return dir.path("text");
    }

    // A run with the faults given and the case's own: no user attributes
    // where the record lies in the file, and the case's faults; on the
    // case's processors.
    static run_options with_case_faults(const std::string &faults) {
        std::string all = faults;
        for (const std::string &fault :
             {std::string(GetParam().in_file ? "no-xattr" : ""), GetParam().faults}) {
            if (!fault.empty()) {
                all += (all.empty() ? "" : ",") + fault;
            }
        }
        run_options options = all.empty() ? run_options{} : with_faults(all);
        if (!GetParam().error.empty()) {
            options.environment.push_back("QUARTET_FAULT_ERRNO=" + GetParam().error);
        }
        options.processors = GetParam().processors;
        return options;
    }

    // A run with no fault but the case's own.
    static run_options plain_run() {
        return with_case_faults("");
    }
};

TEST_P(consonly_cut_short, at_every_step_is_finished_by_the_next_run) {
    long steps = 0;
    for (long n = 1;; ++n) {
        write_file(file(), text);
        if (!killed_at(n)) {
            EXPECT_TRUE(read_file(file()) == expected);
            EXPECT_FALSE(has_record(file()));
            break;
        }
        steps = n;
        expect_finished("killed at step " + std::to_string(n));
        if (HasFailure()) {
            return;
        }
    }
    // The mark, the first records and a write back at least.
    EXPECT_GE(steps, 4);
}

// Where flushes cost nothing (eatmydata, tmpfs), as the mark's flush shows,
// each save holds one window, so the saves take turns between their places
// window by window: a kill at any step of such a run is finished too.
TEST_P(consonly_cut_short, where_flushes_cost_nothing_is_finished_by_the_next_run) {
    for (long n = 1;; ++n) {
        write_file(file(), text);
        if (!killed_at(n, {"no-flush"})) {
            EXPECT_TRUE(read_file(file()) == expected);
            break;
        }
        expect_finished("flushes turned off, killed at step " + std::to_string(n));
        if (HasFailure()) {
            return;
        }
    }
}

// The step after n in the steps tried for two kills in a row: all of the
// first few, then ever further apart, so that both kills fall early, in the
// middle and late in their runs without trying every pair.
long next_step(long n) {
    return n < 8 ? n + 1 : n + n / 2;
}

TEST_P(consonly_cut_short, and_again_while_it_is_finished) {
    for (long n = 1;; n = next_step(n)) {
        write_file(file(), text);
        if (!killed_at(n)) {
            break;
        }
        // The state the kill left, to start each finishing run from.
        const std::string killed = read_file(file());
        const std::string record = attribute_of(file());
        for (long m = 1;; m = next_step(m)) {
            write_file(file(), killed);
            set_record_to(file(), record);
            if (!killed_at(m)) {
                EXPECT_TRUE(read_file(file()) == expected) << "killed at " << n << " and done";
                break;
            }
            expect_finished("killed at step " + std::to_string(n) + ", then at step " +
                            std::to_string(m));
            if (HasFailure()) {
                return;
            }
        }
    }
}

// A disk that is full from the n-th write on, where no room can be reserved:
// the run stops with one line, and once there is room the next finishes.
TEST_P(consonly_cut_short, by_a_full_disk_is_finished_once_there_is_room) {
    for (long n = 1;; ++n) {
        write_file(file(), text);
        run_options options = with_case_faults("nospace-from,fallocate-unsupported");
        options.environment.push_back("QUARTET_FAULT_NOSPACE_FROM=" + std::to_string(n));
        options.stdout_path = "/dev/null";
        const program_result result = run_program(consonly(), {file()}, options);
        if (result.status == 0) {
            EXPECT_TRUE(read_file(file()) == expected);
            break;
        }
        // Kept in the file, the record takes writes of its own.
        if (result.err != "Error while recording the rewrite: No space left on device\n" ||
            !GetParam().in_file) {
            EXPECT_EQ(result.err, "Error while writing file: No space left on device\n")
                << "full from write " << n;
        }
        EXPECT_EQ(result.status, 1);
        expect_finished("full from write " + std::to_string(n));
        if (HasFailure()) {
            return;
        }
    }
}

// On a full disk where the file can take its own blocks' bytes but no block
// more, the mark finds room in the last block and no save finds any: the run
// stops at once with one line, the file as it was and no record (but for a
// text that needs no save), and a kill at any step before that leaves a file
// that the next run finishes.
TEST_P(consonly_cut_short, without_room_past_its_last_block) {
    if (text.size() % 4096 == 0) {
        GTEST_SKIP() << "a text of whole blocks leaves the mark no room: the rewrite runs "
                        "unguarded (see consonly_without_records)";
    }
    for (long n = 1;; ++n) {
        write_file(file(), text);
        run_options options = with_case_faults("kill-at,full-disk");
        options.environment.push_back("QUARTET_FAULT_KILL_AT=" + std::to_string(n));
        options.stdout_path = "/dev/null";
        const program_result result = run_program(consonly(), {file()}, options);
        // A text whose kept bytes never land on text not yet read needs no
        // save, and is finished.
        if (result.signal != SIGKILL && result.status == 0) {
            EXPECT_EQ(result.err, "");
            EXPECT_TRUE(read_file(file()) == expected);
            EXPECT_FALSE(has_record(file()));
            break;
        }
        if (result.signal != SIGKILL) {
            EXPECT_EQ(result.err, "Error while writing file: No space left on device\n");
            EXPECT_EQ(result.status, 1);
            EXPECT_TRUE(read_file(file()) == text) << "the file changed";
            EXPECT_FALSE(has_record(file()));
            break;
        }
        expect_finished("without room, killed at step " + std::to_string(n));
        if (HasFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    texts, consonly_cut_short,
    testing::Values(
        recovery_case{"vowel_rich_one_thread", vowel_rich, 1},
        recovery_case{"vowel_rich_threads", vowel_rich, 4},
        recovery_case{"vowel_poor_one_thread", vowel_poor, 1},
        recovery_case{"vowel_poor_threads", vowel_poor, 4},
        recovery_case{"kept_start_threads", kept_start, 4},
        recovery_case{"vowels_first_one_thread", vowels_first, 1},
        recovery_case{"vowels_first_threads", vowels_first, 4},
        recovery_case{"one_byte_past_one_thread", one_byte_past, 1},
        recovery_case{"vowel_rich_threads_in_file", vowel_rich, 4, true},
        recovery_case{"vowel_poor_one_thread_in_file", vowel_poor, 1, true},
        recovery_case{"kept_start_threads_in_file", kept_start, 4, true},
        // Where the kernel or the file system cannot copy within
        // a file, or has no call that gives a copy blocks of its
        // own, a save's copy goes through memory, from its first
        // byte or from where the kernel's copy stopped.
        recovery_case{"copy_refused_exdev", few_vowels_short, 1, false, "copy-refused", "EXDEV"},
        recovery_case{"copy_refused_einval", few_vowels_short, 1, false, "copy-refused", "EINVAL"},
        recovery_case{"copy_refused_enosys", few_vowels_short, 1, false, "copy-refused", "ENOSYS"},
        recovery_case{"copy_refused_eopnotsupp", few_vowels_short, 1, false, "copy-refused",
                      "EOPNOTSUPP"},
        recovery_case{"copy_refused_after_a_short_copy", vowel_poor, 4, false,
                      "copy-refused,copy-short", "EXDEV"},
        recovery_case{"copy_refused_in_file", few_vowels_short, 1, true, "copy-refused", "EXDEV"},
        recovery_case{"unshare_refused_einval", few_vowels_short, 1, false, "unshare-refused",
                      "EINVAL"},
        recovery_case{"unshare_refused_enosys", few_vowels_short, 1, false, "unshare-refused",
                      "ENOSYS"}),
    [](const testing::TestParamInfo<recovery_case> &param_info) { return param_info.param.name; });

// A copy within the file that fails for another reason ends the run with one
// line, before any write back lands on what it was to save; the next run,
// the disk whole again, finishes.
TEST(consonly_kernel_copy_failing, ends_the_run_and_the_next_finishes) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    SKIP_WITHOUT_RECORDS(dir.path(""));
    for (const char *const faults : {"copy-refused", "unshare-refused"}) {
        SCOPED_TRACE(faults);
        const std::string file = dir.path("text");
        const std::string text = vowel_poor();
        write_file(file, text);
        run_options options = with_faults(faults);
        options.environment.push_back("QUARTET_FAULT_ERRNO=EIO");
        options.stdout_path = "/dev/null";
        const program_result failing = run_program(consonly(), {file}, options);
        EXPECT_EQ(failing.err, "Error while writing file: Input/output error\n");
        EXPECT_EQ(failing.status, 1);
        const std::string stands_for = text_the_file_stands_for(file, text, read_file(file));
        EXPECT_TRUE(stands_for == text);
        const program_result result = run_program(consonly(), {file}, {});
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(result.out == text);
        EXPECT_TRUE(read_file(file) == without_vowels(text));
        EXPECT_FALSE(has_record(file));
    }
}

// A run that goes on from a record echoes the text the file stands for in
// parts: the bytes already filtered, the saved bytes, the rest. Another
// process that cuts the file during that echo is told of, and the echo ends
// where the cut stopped it, a start of that text and nothing after it.
TEST(consonly_cut_during_a_resumed_echo, ends_the_echo_there) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    SKIP_WITHOUT_RECORDS(dir.path(""));
    const std::string file = dir.path("text");
    const std::string text = vowel_rich();
    std::size_t tried = 0;
    for (long n = 1;; ++n) {
        write_file(file, text);
        run_options killing = with_faults("kill-at");
        killing.environment.push_back("QUARTET_FAULT_KILL_AT=" + std::to_string(n));
        killing.stdout_path = "/dev/null";
        if (run_program(consonly(), {file}, killing).signal != SIGKILL) {
            break;
        }
        // A record with bytes filtered or bytes saved echoes several parts.
        if (!has_record(file) || (written_so_far(file) == 0 && record_field(file, 32) == 0)) {
            continue;
        }
        ++tried;
        SCOPED_TRACE("killed at step " + std::to_string(n));
        const std::string stands_for = text_the_file_stands_for(file, text, read_file(file));
        run_options cutting = with_faults("shrink-at-sendfile");
        cutting.stdout_path = dir.path("echo");
        const program_result result = run_program(consonly(), {file}, cutting);
        EXPECT_EQ(result.err, "Error while reading file: File changed during the run\n");
        EXPECT_EQ(result.status, 1);
        const std::string echo = read_file(dir.path("echo"));
        EXPECT_LT(echo.size(), stands_for.size());
        EXPECT_TRUE(stands_for.compare(0, echo.size(), echo) == 0)
            << "the echo is not a start of the text";
    }
    EXPECT_GT(tried, 0U) << "no kill left bytes filtered or saved";
}

// A text of few vowels longer than two of the largest saves: its saves take
// turns between two places past the text, each record going from one to the
// next in one step. Killed at each later save's copy, at its record and at
// the write back after it, on one thread and on several.
std::string past_two_saves() {
    std::string text(std::size_t{2} * journal_most_saved + (std::size_t{8} << 20), 'x');
    for (std::size_t at = 777; at < text.size(); at += 40000) {
        text[at] = 'a';
    }
    return text;
}

// A window of English first, which makes the first save small, then a text
// of few vowels: the second save starts where the first place would take it,
// so the record lets go of the first save before it.
std::string vowels_then_few() {
    std::string text = vowel_text(in_place_window_size);
    const std::size_t start = text.size();
    text.resize(start + (std::size_t{52} << 20), 'x');
    for (std::size_t at = start + 777; at < text.size(); at += 40000) {
        text[at] = 'a';
    }
    return text;
}

// 33 MiB without a vowel, then 50 MiB of few vowels: the first save starts
// past the text's first 32 MiB, so it lands in the second place, which must
// hold a whole save though the text after it is shorter.
std::string first_save_late() {
    std::string text(std::size_t{33} << 20, 'x');
    const std::size_t start = text.size();
    text.resize(start + (std::size_t{50} << 20), 'x');
    for (std::size_t at = start + 777; at < text.size(); at += 40000) {
        text[at] = 'a';
    }
    return text;
}

class consonly_cut_short_in_later_saves : public consonly_cut_short {};

TEST_P(consonly_cut_short_in_later_saves, is_finished_by_the_next_run) {
    for (const int copy : {2, 3}) {
        for (long n = 1; n <= 3; ++n) {
            write_file(file(), text);
            // A text may take two saves only; it then ends as ever.
            if (!killed_at(n, {}, {"QUARTET_FAULT_KILL_FROM_COPY=" + std::to_string(copy)})) {
                ASSERT_EQ(copy, 3) << "no second save";
                EXPECT_TRUE(read_file(file()) == expected);
                break;
            }
            expect_finished("killed at step " + std::to_string(n) + " from copy " +
                            std::to_string(copy));
            if (HasFailure()) {
                return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    texts, consonly_cut_short_in_later_saves,
    testing::Values(recovery_case{"past_two_saves_threads", past_two_saves, 4},
                    recovery_case{"vowels_then_few_one_thread", vowels_then_few, 1},
                    recovery_case{"first_save_late_one_thread", first_save_late, 1}),
    [](const testing::TestParamInfo<recovery_case> &param_info) { return param_info.param.name; });

// A record of a rewrite cut short before its mark stands for nothing left
// to do, and the next run removes it before the echo: where that removal
// fails, the run says so in one line, echoes nothing and leaves the file and
// the record as they are, for a later run to remove.
TEST(consonly_stale_record, that_cannot_be_removed_is_told) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    SKIP_WITHOUT_RECORDS(dir.path(""));
    const std::string file = dir.path("text");
    const std::string text = vowel_rich();
    write_file(file, text);
    // Killed after the first record, before the mark.
    run_options killing = with_faults("kill-at");
    killing.environment.push_back("QUARTET_FAULT_KILL_AT=2");
    killing.stdout_path = "/dev/null";
    ASSERT_EQ(run_program(consonly(), {file}, killing).signal, SIGKILL);
    ASSERT_TRUE(has_record(file));
    ASSERT_TRUE(read_file(file) == text);
    const program_result refused = run_program(consonly(), {file}, with_faults("removexattr"));
    EXPECT_EQ(refused.err, "Error while removing the rewrite's record: Input/output error\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(read_file(file) == text);
    EXPECT_TRUE(has_record(file));
    const program_result result = run_program(consonly(), {file});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out == text);
    EXPECT_TRUE(read_file(file) == without_vowels(text));
    EXPECT_FALSE(has_record(file));
}

// A record that does not match the file is refused in one line, with the
// file left as it is: the record stays with the file through anything that
// rewrites its content, and must never make a run take a file written anew
// for a rewrite's unfinished state.
struct spoiling {
    std::string name;
    void (*spoil)(const std::string &file, const std::string &text);
};

void PrintTo(const spoiling &c, std::ostream *out) {
    *out << c.name;
}

class consonly_unmatched_record : public testing::TestWithParam<spoiling> {};

TEST_P(consonly_unmatched_record, is_refused) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    const std::string file = dir.path("text");
    SKIP_WITHOUT_RECORDS(dir.path(""));
    const std::string text = vowel_rich();
    write_file(file, text);
    // Killed once the first save's room is recorded and the file grown to
    // it, before the save's copy.
    run_options killing = with_faults("kill-at");
    killing.environment.push_back("QUARTET_FAULT_KILL_AT=6");
    killing.processors = 1;
    killing.stdout_path = "/dev/null";
    ASSERT_EQ(run_program(consonly(), {file}, killing).signal, SIGKILL);
    ASSERT_TRUE(has_record(file));
    GetParam().spoil(file, text);
    const std::string before = read_file(file);
    const program_result result = run_program(consonly(), {file});
    EXPECT_EQ(
        result.err,
        "Error while checking file: Record of an unfinished rewrite does not match the file\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(read_file(file) == before);
    EXPECT_TRUE(has_record(file));
}

void set_record(const std::string &file, const std::string &value) {
    ASSERT_EQ(setxattr(file.c_str(), record_name, value.data(), value.size(), 0), 0);
}

// The record's fields after its form, each 8 bytes, lowest byte first.
enum record_field : std::size_t {
    written = 8,
    read = 16,
    length = 24,
    saved = 32,
    extent = 48,
    appended_end = 56
};

std::uint64_t field_of(const std::string &record, record_field field) {
    return field_at(record, field);
}

// A field's 8 bytes, lowest first.
std::string bytes_of(std::uint64_t value) {
    std::string bytes(8, '\0');
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[i] = static_cast<char>(value >> (8 * i));
    }
    return bytes;
}

// Gives one field of the file's record a value computed from the others.
template <typename Value> void set_field(const std::string &file, record_field field, Value value) {
    std::string record = attribute_of(file);
    ASSERT_EQ(record.size(), 64U);
    record.replace(field, 8, bytes_of(value(record)));
    set_record(file, record);
}

INSTANTIATE_TEST_SUITE_P(
    spoilings, consonly_unmatched_record,
    testing::Values(
        // As > and cp do: the content goes, the attributes stay.
        spoiling{
            "written_anew_shorter",
            [](const std::string &file, const std::string &) { write_file(file, "A new text\n"); }},
        // The former text again, as a copy from a backup, padded to the same
        // size: only the mark tells it from the unfinished rewrite.
        spoiling{"written_anew_as_long",
                 [](const std::string &file, const std::string &text) {
                     const std::size_t size = read_file(file).size();
                     write_file(file, text + std::string(size - text.size(), '\n'));
                 }},
        spoiling{"cut_into_its_mark",
                 [](const std::string &file, const std::string &text) {
                     ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(text.size() + 4)), 0);
                 }},
        // A window said to be saved, at A rounded up to 64 KiB, where the
        // file ends one byte short of its end.
        spoiling{"cut_into_its_saved_bytes",
                 [](const std::string &file, const std::string &) {
                     set_field(file, saved,
                               [](const std::string &) { return in_place_window_size; });
                     const std::string record = attribute_of(file);
                     const std::uint64_t saved_at =
                         (field_of(record, appended_end) + 65535) / 65536 * 65536;
                     ASSERT_LE(saved_at + in_place_window_size, field_of(record, extent));
                     ASSERT_EQ(truncate(file.c_str(),
                                        static_cast<off_t>(saved_at + in_place_window_size - 1)),
                               0);
                 }},
        // Bytes said to be appended before the first save up to past the
        // extent, which no save leaves.
        spoiling{"appended_past_the_extent",
                 [](const std::string &file, const std::string &) {
                     set_field(file, appended_end,
                               [](const std::string &r) { return field_of(r, extent) + 8; });
                 }},
        // Saved bytes with no end of the bytes appended before them: every
        // save sets one.
        spoiling{"saved_without_an_appended_end",
                 [](const std::string &file, const std::string &) {
                     set_field(file, saved,
                               [](const std::string &) { return in_place_window_size; });
                     set_field(file, appended_end, [](const std::string &) { return 0; });
                 }},
        // Appended bytes said to be staged, all of the text read, that would
        // land over the mark.
        spoiling{"staged_over_the_mark",
                 [](const std::string &file, const std::string &) {
                     set_field(file, read,
                               [](const std::string &r) { return field_of(r, length); });
                     set_field(file, written,
                               [](const std::string &r) { return field_of(r, length) - 8; });
                     set_field(file, saved, [](const std::string &) { return 64; });
                 }},
        // An attribute of that name, but empty, or longer than any record.
        spoiling{"empty_attribute",
                 [](const std::string &file, const std::string &) { set_record(file, ""); }},
        spoiling{"attribute_longer_than_a_record",
                 [](const std::string &file, const std::string &) {
                     set_record(file, attribute_of(file) + std::string(100, 'x'));
                 }},
        spoiling{"record_of_another_form",
                 [](const std::string &file, const std::string &) {
                     std::string value(56, '\0');
                     value.replace(0, 8, "consonl9");
                     set_record(file, value);
                 }},
        // Of the size of a record of today's form, with the fields it has.
        spoiling{"record_of_another_form_as_long",
                 [](const std::string &file, const std::string &) {
                     std::string value = attribute_of(file);
                     ASSERT_EQ(value.size(), 64U);
                     value.replace(0, 8, "consonl9");
                     set_record(file, value);
                 }},
        // A record of form 1, which put the mark at the text's length itself
        // and had no A: 56 bytes. It was never released, and is refused
        // like any record of another form.
        spoiling{"record_of_form_1",
                 [](const std::string &file, const std::string &) {
                     std::string value = attribute_of(file).substr(0, 56);
                     value.replace(0, 8, "consonl1");
                     set_record(file, value);
                 }},
        // Form 1's name on a record of today's size.
        spoiling{"record_of_the_earlier_form_as_long",
                 [](const std::string &file, const std::string &) {
                     std::string value = attribute_of(file);
                     ASSERT_EQ(value.size(), 64U);
                     value.replace(0, 8, "consonl1");
                     set_record(file, value);
                 }},
        spoiling{"record_of_another_size",
                 [](const std::string &file, const std::string &) { set_record(file, "short"); }},
        // Longer than any form: reading it finds it too long to hold.
        spoiling{"record_longer_than_any_form",
                 [](const std::string &file, const std::string &) {
                     set_record(file, attribute_of(file) + std::string(36, 'x'));
                 }},
        // A file written anew as long as the rewrite left it, but with zeros
        // where the mark lay: a mark of zeros would take it for the rewrite.
        spoiling{"written_anew_padded_with_zeros",
                 [](const std::string &file, const std::string &text) {
                     const std::size_t size = read_file(file).size();
                     write_file(file, text + std::string(size - text.size(), '\0'));
                 }},
        // Fields that cannot hold together, which a run must never act on.
        spoiling{"written_past_read",
                 [](const std::string &file, const std::string &) {
                     set_field(file, written,
                               [](const std::string &r) { return field_of(r, read) + 8; });
                 }},
        spoiling{"read_past_the_length",
                 [](const std::string &file, const std::string &) {
                     set_field(file, read,
                               [](const std::string &r) { return field_of(r, length) + 1; });
                 }},
        // Read halfway, with the extent and the file grown to hold the saved
        // bytes, so that only the check of them against the rest of the text
        // refuses it.
        spoiling{"saved_past_the_text",
                 [](const std::string &file, const std::string &) {
                     set_field(file, read,
                               [](const std::string &r) { return field_of(r, length) / 2; });
                     set_field(file, saved, [](const std::string &r) {
                         return field_of(r, length) - field_of(r, read) + 1;
                     });
                     set_field(file, extent, [](const std::string &r) {
                         return field_of(r, extent) + field_of(r, saved);
                     });
                     ASSERT_EQ(truncate(file.c_str(),
                                        static_cast<off_t>(field_of(attribute_of(file), extent))),
                               0);
                 }},
        spoiling{"written_negative",
                 [](const std::string &file, const std::string &) {
                     set_field(file, written,
                               [](const std::string &) { return ~std::uint64_t{7}; });
                 }},
        // Sums of such fields would pass the largest offset.
        spoiling{"length_near_the_largest_offset",
                 [](const std::string &file, const std::string &) {
                     constexpr std::uint64_t near_the_largest = (std::uint64_t{1} << 63) - 3;
                     set_field(file, length, [](const std::string &) { return near_the_largest; });
                     set_field(file, read, [](const std::string &) {
                         return near_the_largest - (std::uint64_t{64} << 20);
                     });
                 }}),
    [](const testing::TestParamInfo<spoiling> &param_info) { return param_info.param.name; });

// Where no record can be kept, the run goes on unguarded, as with no record at
// all: a file of whole blocks on a full disk, which has no room even for the
// mark, or a file system that reads user attributes and refuses to write
// them. Bytes appended during the run, more than it drops, are moved behind
// the kept ones and told of, with no record nor mark written for them.
struct unguarded_case {
    std::string name;
    std::string fault;
    std::string (*text)();
    std::string appended = {};
};

void PrintTo(const unguarded_case &c, std::ostream *out) {
    *out << c.name;
}

std::string python_line() {
    return "Python\n";
}

std::string whole_blocks() {
    return vowel_text(4 * in_place_window_size);
}

class consonly_without_records : public testing::TestWithParam<unguarded_case> {};

TEST_P(consonly_without_records, rewrites_exactly) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    const std::string file = dir.path("text");
    const std::string text = GetParam().text();
    write_file(file, text);
    const std::string &appended = GetParam().appended;
    run_options options = with_faults(GetParam().fault);
    if (!appended.empty()) {
        write_file(dir.path("appended"), appended);
        options.environment.push_back("QUARTET_FAULT_APPENDED=" + dir.path("appended"));
    }
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.err,
              appended.empty() ? "" : "Error while reading file: File changed during the run\n");
    EXPECT_EQ(result.status, appended.empty() ? 0 : 1);
    EXPECT_TRUE(result.out == text);
    EXPECT_TRUE(read_file(file) == without_vowels(text) + appended);
    EXPECT_FALSE(has_record(file));
}

INSTANTIATE_TEST_SUITE_P(
    unguarded, consonly_without_records,
    testing::Values(
        unguarded_case{"whole_blocks_on_a_full_disk", "full-disk", whole_blocks},
        unguarded_case{"whole_blocks_on_a_full_disk_without_user_attributes", "full-disk,no-xattr",
                       whole_blocks},
        unguarded_case{"attributes_refused_with_more_appended_than_dropped",
                       "setxattr-unsupported,grow-at-pwrite", python_line, std::string(260, 'z')},
        unguarded_case{"whole_blocks_on_a_full_disk_with_a_line_appended",
                       "full-disk,grow-at-pwrite", whole_blocks, "appended meanwhile\n"},
        unguarded_case{"whole_blocks_without_user_attributes_with_a_line_appended",
                       "full-disk,no-xattr,grow-at-pwrite", whole_blocks, "appended meanwhile\n"}),
    [](const testing::TestParamInfo<unguarded_case> &param_info) { return param_info.param.name; });

} // namespace
