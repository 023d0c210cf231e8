// Another process changes the file while a flush of the run waits for the
// disk.
//
// It cuts the file:
// to nothing, as logrotate's copytruncate does; to the text's own length,
// which drops the mark and the saves past it; or into text not yet read. At
// each flush in turn the run tells of the change, or, cut after its own cut,
// ends as it would have. Either way the file never gains bytes that the text
// did not hold, as a write past the cut would leave a hole there, and the
// next run finishes the file or refuses it and leaves it as it is.
#include "rewrite_fixture.h"
#include "rewrite_texts.h"
#include "run_program.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

enum class cut_to { nothing, text_length, into_unread_text, half };

struct cut_case {
    std::string name;
    std::string (*text)();
    cut_to where;
    // The record lies in the file, as on a file system without user attributes.
    bool in_file;
    // The file grown back to its size after the cut, a hole where the cut
    // bytes lay, as a writer that keeps its offset leaves it after
    // logrotate's copytruncate.
    bool regrown = false;
};

void PrintTo(const cut_case &c, std::ostream *out) {
    *out << c.name;
}

std::size_t cut_size(const cut_case &c, const std::string &text) {
    switch (c.where) {
    case cut_to::nothing:
        return 0;
    case cut_to::text_length:
        return text.size();
    case cut_to::into_unread_text:
        return text.size() - 100000;
    case cut_to::half:
        return text.size() / 2;
    }
    return 0;
}

run_options store_faults(const cut_case &c, const std::string &faults) {
    return with_faults(faults + (c.in_file ? ",no-xattr" : ""));
}

constexpr std::string_view changed = "Error while reading file: File changed during the run\n";
constexpr std::string_view refused =
    "Error while checking file: Record of an unfinished rewrite does not match the file\n";

class consonly_cut_during_a_flush : public rewrite_test<cut_case> {};

TEST_P(consonly_cut_during_a_flush, is_told_and_brings_in_no_bytes) {
    const cut_case &c = GetParam();
    const std::string file = this->dir.path("text");
    const std::size_t size = cut_size(c, this->text);
    // Each flush in turn, until one past the run's last.
    for (int flush = 1; flush < 200; ++flush) {
        SCOPED_TRACE("cut at flush " + std::to_string(flush));
        // A file of its own, without the record an earlier round left.
        (void)unlink(file.c_str());
        write_file(file, this->text);
        run_options options =
            store_faults(c, c.regrown ? "cut-at-late-flush,regrow" : "cut-at-late-flush");
        options.environment.push_back("QUARTET_FAULT_FLUSH=" + std::to_string(flush));
        options.environment.push_back("QUARTET_FAULT_CUT_TO=" + std::to_string(size));
        options.stdout_path = this->dir.path("output");
        const program_result cut = run_program(consonly(), {file}, options);
        const std::string left = read_file(file);
        // The hole is the other process's: it must be told of, never taken
        // for text that the run rewrote, whatever flush it came at.
        if (c.regrown) {
            if (cut.status == 0 && left == this->expected) {
                break;
            }
            EXPECT_EQ(cut.status, 1);
            EXPECT_EQ(cut.err, changed);
            if (testing::Test::HasFailure()) {
                break;
            }
            continue;
        }
        EXPECT_EQ(left.find('\0'), std::string::npos) << "bytes of no text came in";
        if (cut.status == 0) {
            EXPECT_EQ(cut.err, "");
            // Cut after the run's own cut: what the cut left of the result.
            EXPECT_TRUE(left == this->expected || left == this->expected.substr(0, size));
            if (left == this->expected) {
                break;
            }
        } else {
            EXPECT_EQ(cut.status, 1);
            EXPECT_EQ(cut.err, changed);
        }
        const program_result next = run_program(consonly(), {file}, store_faults(c, ""));
        const std::string after = read_file(file);
        EXPECT_EQ(after.find('\0'), std::string::npos) << "the next run brought in bytes";
        if (next.status != 0) {
            EXPECT_EQ(next.err, refused);
            EXPECT_TRUE(after == left) << "a refused file changed";
        }
        if (testing::Test::HasFailure()) {
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    cuts, consonly_cut_during_a_flush,
    testing::Values(
        cut_case{"few_vowels_to_nothing", vowel_poor, cut_to::nothing, false},
        cut_case{"few_vowels_to_nothing_in_file", vowel_poor, cut_to::nothing, true},
        cut_case{"few_vowels_to_its_length", vowel_poor, cut_to::text_length, false},
        cut_case{"few_vowels_to_its_length_in_file", vowel_poor, cut_to::text_length, true},
        cut_case{"few_vowels_into_unread_text", vowel_poor, cut_to::into_unread_text, false},
        cut_case{"few_vowels_into_unread_text_in_file", vowel_poor, cut_to::into_unread_text, true},
        cut_case{"many_vowels_to_nothing_in_file", vowel_rich, cut_to::nothing, true},
        cut_case{"many_vowels_to_its_length_in_file", vowel_rich, cut_to::text_length, true},
        cut_case{"many_vowels_into_unread_text", vowel_rich, cut_to::into_unread_text, false},
        cut_case{"many_vowels_into_unread_text_in_file", vowel_rich, cut_to::into_unread_text,
                 true},
        cut_case{"few_vowels_into_unread_text_regrown", vowel_poor, cut_to::into_unread_text, false,
                 true},
        cut_case{"few_vowels_into_unread_text_regrown_in_file", vowel_poor,
                 cut_to::into_unread_text, true, true},
        cut_case{"many_vowels_into_unread_text_regrown", vowel_rich, cut_to::into_unread_text,
                 false, true},
        cut_case{"many_vowels_to_nothing_regrown_in_file", vowel_rich, cut_to::nothing, true, true},
        cut_case{"few_vowels_to_half_regrown", vowel_poor, cut_to::half, false, true}),
    [](const testing::TestParamInfo<cut_case> &param_info) { return param_info.param.name; });

// It appends a line: at each flush in turn, the line is kept behind the kept
// bytes and the change told; after the run's own cut (at its last flush), it
// lies behind the result, which nothing can tell from a line appended after
// the run.
struct append_case {
    std::string name;
    std::string (*text)();
    bool in_file;
};

void PrintTo(const append_case &c, std::ostream *out) {
    *out << c.name;
}

class consonly_appended_during_a_flush : public rewrite_test<append_case> {};

TEST_P(consonly_appended_during_a_flush, is_kept_and_told) {
    const std::string file = this->dir.path("text");
    const std::string kept = this->expected + std::string(appended_line);
    const auto run_at = [&](const std::string &fault, int flush) {
        (void)unlink(file.c_str());
        write_file(file, this->text);
        run_options options = with_faults(fault + (GetParam().in_file ? ",no-xattr" : ""));
        options.environment.push_back("QUARTET_FAULT_FLUSH=" + std::to_string(flush));
        options.stdout_path = this->dir.path("output");
        return run_program(consonly(), {file}, options);
    };
    int flush = 1;
    // While the run has that flush: killed there, it shows it.
    for (; run_at("kill-at-flush", flush).signal == SIGKILL; ++flush) {
        SCOPED_TRACE("appended at flush " + std::to_string(flush));
        const program_result result = run_at("grow-at-late-flush", flush);
        const std::string left = read_file(file);
        EXPECT_TRUE(left == kept) << "the line is lost or misplaced";
        if (result.status == 0) {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.err, changed);
            EXPECT_EQ(result.status, 1);
        }
        if (testing::Test::HasFailure()) {
            break;
        }
    }
    // The mark's flush and the cut's at least were tried.
    EXPECT_GE(flush, 3);
}

// Texts of few vowels and of many, the record in the attribute and in the
// file.
std::vector<append_case> append_cases() {
    return {
        {"few_vowels", vowel_poor, false},
        {"few_vowels_in_file", vowel_poor, true},
        {"many_vowels", vowel_rich, false},
        {"many_vowels_in_file", vowel_rich, true},
    };
}

std::string append_case_name(const testing::TestParamInfo<append_case> &param_info) {
    return param_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(appends, consonly_appended_during_a_flush,
                         testing::ValuesIn(append_cases()), append_case_name);

// Another process that never stops appending: from each flush of the run on,
// every flush comes with a line of its own. The run ends all the same, the
// change told where it saw it, and every line lies behind the kept bytes, in
// order, none lost, once the next run has finished what the run left where
// it left its record.
class consonly_appended_without_end : public rewrite_test<append_case> {};

TEST_P(consonly_appended_without_end, keeps_every_line) {
    const std::string file = this->dir.path("text");
    const auto run_from = [&](const std::string &fault, int flush) {
        (void)unlink(file.c_str());
        (void)unlink(this->dir.path("count").c_str());
        write_file(file, this->text);
        run_options options = with_faults(fault + (GetParam().in_file ? ",no-xattr" : ""));
        options.environment.push_back("QUARTET_FAULT_FLUSH=" + std::to_string(flush));
        options.environment.push_back("QUARTET_FAULT_COUNT=" + this->dir.path("count"));
        options.stdout_path = "/dev/null";
        return run_program(consonly(), {file}, options);
    };
    int flush = 1;
    for (; run_from("kill-at-flush", flush).signal == SIGKILL; ++flush) {
        SCOPED_TRACE("appending from flush " + std::to_string(flush));
        const program_result appending = run_from("grow-at-every-flush", flush);
        EXPECT_EQ(appending.signal, 0);
        EXPECT_TRUE(appending.err.empty() || appending.err == changed) << appending.err;
        // Left with its record, the file is finished by the next run; a run
        // on a file without one would take the lines for text.
        if (has_record(file)) {
            run_options finishing = GetParam().in_file ? with_faults("no-xattr") : run_options{};
            finishing.stdout_path = "/dev/null";
            const program_result finished = run_program(consonly(), {file}, finishing);
            EXPECT_TRUE(finished.err.empty() || finished.err == changed) << finished.err;
        }
        std::string lines;
        const long count = std::stol(read_file(this->dir.path("count")));
        for (long line = 1; line <= count; ++line) {
            lines += "appended " + std::to_string(line) + "\n";
        }
        EXPECT_TRUE(read_file(file) == this->expected + lines)
            << count << " lines appended; a line is lost or misplaced";
        EXPECT_FALSE(has_record(file));
        if (testing::Test::HasFailure()) {
            break;
        }
    }
    // The mark's flush and the cut's at least were tried.
    EXPECT_GE(flush, 3);
}

INSTANTIATE_TEST_SUITE_P(appends, consonly_appended_without_end, testing::ValuesIn(append_cases()),
                         append_case_name);

} // namespace
