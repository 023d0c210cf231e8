// consonly rewrites only a file that is its own for the whole run. What is not
// is refused before the first byte goes back: one line on standard error,
// status 1, and the file exactly as it was, bytes, size and inode.
#include "consonly_record.h"
#include "consonly_support.h"
#include "in_place_filter.h"
#include "run_program.h"
#include "temp_dir.h"

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

using namespace quartet::letters;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer reserves shadow memory far past any limit a test could set.
constexpr bool built_with_sanitizer = true;
#else
constexpr bool built_with_sanitizer = false;
#endif

namespace {

// Longer than a pipe holds, so that a run whose output nobody reads waits in
// the echo, with the file open and locked.
constexpr std::size_t held_size = std::size_t{1} << 20;

struct file_state {
    std::string content;
    ino_t inode = 0;
};

file_state state_of(const std::string &path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return {read_file(path), status.st_ino};
}

void expect_as_it_was(const std::string &path, const file_state &before) {
    const file_state after = state_of(path);
    EXPECT_EQ(after.content.size(), before.content.size());
    EXPECT_TRUE(after.content == before.content) << "the bytes of " << path << " changed";
    EXPECT_EQ(after.inode, before.inode);
}

// A modification time well in the past, so that a write by another process
// moves it even where the clock ticks coarsely.
void age(const std::string &path) {
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), long_ago, 0), 0);
}

void overwrite(const std::string &path, const std::string &bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(close(fd), 0);
}

void append(const std::string &path, const std::string &bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(close(fd), 0);
}

// Whether a run on file with faults, killed just before its change-th change
// of the file, died by that kill; false where it made fewer changes and ended.
bool killed_at_change(const std::string &file, const std::string &faults, long change) {
    run_options killing = with_faults("kill-at," + faults);
    killing.environment.push_back("QUARTET_FAULT_KILL_AT=" + std::to_string(change));
    killing.stdout_path = "/dev/null";
    return run_program(consonly(), {file}, killing).signal == SIGKILL;
}

// A situation that consonly must refuse: what it is run on and how.
struct situation {
    std::string path;
    run_options options;
    // Descriptors the test holds through the run, closed after it.
    std::vector<int> held;
};

struct refusal_case {
    std::string name;
    std::string message;
    std::function<void(const temp_dir &dir, const std::string &file, situation &s)> make;
    bool needs_fault_library = false;
    // Refused once the echo is out, before the first byte goes back.
    bool after_the_echo = false;
    bool holds_threads = false;
};

void PrintTo(const refusal_case &c, std::ostream *out) {
    *out << c.name;
}

class consonly_refusal : public testing::TestWithParam<refusal_case> {};

TEST_P(consonly_refusal, leaves_the_file_as_it_was) {
    const auto &c = GetParam();
    if (c.needs_fault_library) {
        SKIP_WITHOUT_FAULT_LIBRARY();
    }
    if (c.holds_threads) {
        SKIP_WITHOUT_THREAD_HOLDS();
    }
    temp_dir dir;
    const std::string file = dir.path("text");
    write_file(file, vowel_text(3000));
    situation s;
    s.path = file;
    c.make(dir, file, s);
    if (s.options.close_stderr && under_valgrind()) {
        GTEST_SKIP() << "valgrind does not start with standard error closed";
    }
    const file_state before = state_of(file);
    const program_result result = run_program(consonly(), {s.path}, s.options);
    for (const int fd : s.held) {
        close(fd);
    }
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.signal, 0);
    EXPECT_TRUE(result.out == (c.after_the_echo ? before.content : ""));
    expect_as_it_was(file, before);
}

void output_to(situation &s, const std::string &path, output_mode mode) {
    s.options.stdout_path = path;
    s.options.stdout_mode = mode;
}

// A file of holes but for the text at its start and end.
void make_sparse(const std::string &file) {
    const std::string text = read_file(file);
    const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{4} << 20), 0);
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), off_t{4} << 20),
              static_cast<ssize_t>(text.size()));
    ASSERT_EQ(close(fd), 0);
}

// A file whose text is cut in two by a hole of about 4 MiB, the text again
// ending at end: the kept bytes of the hole's zeros land in the hole itself.
// At a block's end, the mark past the text needs a block of its own.
constexpr off_t at_a_block_end = (off_t{4} << 20) + 8192;
void make_hole_in_the_text(const std::string &file, off_t end = at_a_block_end) {
    const std::string text = read_file(file);
    const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), end - static_cast<off_t>(text.size())),
              static_cast<ssize_t>(text.size()));
    ASSERT_EQ(close(fd), 0);
}

// A file whose last block is a hole: its start holds the text, and the block
// after it was never written.
void make_last_block_a_hole(const std::string &file) {
    const auto size = static_cast<off_t>(read_file(file).size());
    ASSERT_LT(size, 4096);
    ASSERT_EQ(truncate(file.c_str(), 4096 + 1), 0);
}

constexpr const char *not_regular = "Error while opening file: Not a regular file\n";
constexpr const char *output_is_input = "Error while writing output: Output is the input file\n";

INSTANTIATE_TEST_SUITE_P(
    refusals, consonly_refusal,
    testing::Values(
        // As in-place editors refuse what is not a regular file; a FIFO
        // without a writer must not hold the open.
        refusal_case{"fifo", not_regular,
                     [](const temp_dir &dir, const std::string &, situation &s) {
                         s.path = dir.path("fifo");
                         ASSERT_EQ(mkfifo(s.path.c_str(), 0644), 0);
                     }},
        refusal_case{
            "null_device", not_regular,
            [](const temp_dir &, const std::string &, situation &s) { s.path = "/dev/null"; }},
        refusal_case{
            "endless_device", not_regular,
            [](const temp_dir &, const std::string &, situation &s) { s.path = "/dev/zero"; }},
        // Its size is 0, yet it reads the program's name.
        refusal_case{"made_as_read", "Error while reading file: Content past the file's size\n",
                     [](const temp_dir &, const std::string &, situation &s) {
                         s.path = "/proc/self/comm";
                     }},
        // Its size is 0, and its first byte cannot be read: the failure is
        // told, not tried again for ever.
        refusal_case{
            "unreadable_at_its_start", "Error while reading file: Input/output error\n",
            [](const temp_dir &, const std::string &, situation &s) { s.path = "/proc/self/mem"; }},
        // As cat refuses when its input is its output: >>, 1<> and a hard link.
        refusal_case{"output_appended_to_it", output_is_input,
                     [](const temp_dir &, const std::string &file, situation &s) {
                         output_to(s, file, output_mode::append);
                     }},
        refusal_case{"output_opened_over_it", output_is_input,
                     [](const temp_dir &, const std::string &file, situation &s) {
                         output_to(s, file, output_mode::read_write);
                     }},
        refusal_case{"output_a_hard_link_of_it", output_is_input,
                     [](const temp_dir &dir, const std::string &file, situation &s) {
                         ASSERT_EQ(link(file.c_str(), dir.path("link").c_str()), 0);
                         output_to(s, dir.path("link"), output_mode::append);
                     }},
        // With standard error the file itself, as in consonly f >> f 2>&1,
        // the refusal's message must not land in it.
        refusal_case{"output_and_error_appended_to_it", "",
                     [](const temp_dir &, const std::string &file, situation &s) {
                         output_to(s, file, output_mode::append);
                         s.options.stderr_to_stdout = true;
                     }},
        // A memfd sealed against shrinking would take every write back, then
        // refuse the cut.
        refusal_case{
            "sealed_against_shrinking", "Error while checking file: File sealed against changes\n",
            [](const temp_dir &, const std::string &file, situation &s) {
                const int fd = memfd_create("sealed", MFD_ALLOW_SEALING);
                ASSERT_GE(fd, 0);
                const std::string text = read_file(file);
                ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
                ASSERT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
                s.path = "/proc/self/fd/" + std::to_string(fd);
                s.held.push_back(fd);
            }},
        // With standard error closed, the message must not land in the file
        // opened where standard error was.
        refusal_case{"closed_standard_error", "",
                     [](const temp_dir &, const std::string &file, situation &s) {
                         output_to(s, file, output_mode::read_write);
                         s.options.close_stderr = true;
                     }},
        // Closed standard output and error: /dev/null fills standard error,
        // and standard output stays closed, which is a failure.
        refusal_case{"closed_output_and_error", "",
                     [](const temp_dir &, const std::string &, situation &s) {
                         s.options.close_stdout = true;
                         s.options.close_stderr = true;
                     }},
        refusal_case{"held_by_another_run",
                     "Error while locking file: File in use by another run\n",
                     [](const temp_dir &, const std::string &file, situation &s) {
                         const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
                         ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
                         s.held.push_back(fd);
                     }},
        // Its writes back could not reach the end of the file.
        refusal_case{"longer_than_the_size_limit", "Error while checking file: File too large\n",
                     [](const temp_dir &, const std::string &file, situation &s) {
                         s.options.file_size_limit = read_file(file).size() - 1;
                     }},
        // A lock that fails for another reason than the file system's lack
        // of locks leaves the file unguarded: refused.
        refusal_case{"lock_fails", "Error while locking file: Input/output error\n",
                     [](const temp_dir &, const std::string &, situation &s) {
                         s.options = with_faults("flock-eio");
                     },
                     true},
        refusal_case{"no_room_for_its_last_block",
                     "Error while reserving file space: No space left on device\n",
                     [](const temp_dir &, const std::string &file, situation &s) {
                         make_last_block_a_hole(file);
                         s.options = with_faults("fallocate-nospace");
                     },
                     true, true},
        refusal_case{"no_room_for_its_holes",
                     "Error while reserving file space: No space left on device\n",
                     [](const temp_dir &, const std::string &file, situation &s) {
                         make_sparse(file);
                         s.options = with_faults("fallocate-nospace");
                     },
                     true, true},
        // On a full disk whose file system cannot reserve room (ext3), where
        // not even the mark finds room: unguarded, the writes back would stop
        // in the hole, the file half rewritten.
        refusal_case{"no_room_for_its_holes_nor_its_mark",
                     "Error while reserving file space: No space left on device\n",
                     [](const temp_dir &, const std::string &file, situation &s) {
                         make_hole_in_the_text(file);
                         s.options = with_faults("fallocate-unsupported,full-disk");
                     },
                     true, true},
        // The other threads go on reading and filtering windows while the
        // room is being reserved: nothing goes back when it fails.
        refusal_case{"no_room_for_its_holes_while_the_others_wait",
                     "Error while reserving file space: No space left on device\n",
                     [](const temp_dir &, const std::string &file, situation &s) {
                         make_sparse(file);
                         s.options = with_faults("fallocate-nospace,hold-fallocate");
                         s.options.processors = 4;
                     },
                     true, true, true}),
    [](const testing::TestParamInfo<refusal_case> &param_info) { return param_info.param.name; });

// A run started on a text longer than a pipe holds, with its output unread:
// once its first bytes are in, it waits in the echo with the file locked.
started_program held_in_echo(const std::string &file) {
    started_program run = start_program(consonly(), {file});
    await_output(run, 1);
    return run;
}

TEST(consonly_other_runs, a_second_run_is_refused_at_once) {
    temp_dir dir;
    const std::string file = dir.path("text");
    const std::string content = vowel_text(held_size);
    write_file(file, content);
    started_program first = held_in_echo(file);

    const program_result second = run_program(consonly(), {file});
    EXPECT_EQ(second.err, "Error while locking file: File in use by another run\n");
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");

    const program_result first_result = finish_program(first);
    EXPECT_EQ(first_result.err, "");
    EXPECT_EQ(first_result.status, 0);
    EXPECT_TRUE(first_result.out == content);
    EXPECT_TRUE(read_file(file) == without_vowels(content));
}

// A file without vowels is left exactly as it was, its modification time too,
// as nothing in it changes: tools that watch the time see no change.
TEST(consonly_vowel_free, file_is_left_untouched) {
    temp_dir dir;
    const std::string file = dir.path("text");
    std::string content;
    while (content.size() < 3 * in_place_window_size) {
        content += "Brr, 12 pfft; TSK TSK: shh, 3 nth psst. ";
    }
    write_file(file, content);
    age(file);
    const file_state before = state_of(file);
    run_options options;
    options.stdout_path = dir.path("output");
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(read_file(dir.path("output")) == content);
    expect_as_it_was(file, before);
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 1000000000);
    EXPECT_FALSE(has_record(file));
}

// Another process changes the file while the run echoes it: the run refuses
// to write back, and the file stays as that process left it; a file without
// vowels too, which the run would have left as it was.
struct change_case {
    std::string name;
    void (*change)(const std::string &file);
    std::string (*after)(const std::string &content);
    bool vowel_free = false;
};

void PrintTo(const change_case &c, std::ostream *out) {
    *out << c.name;
}

class consonly_changed_during_echo : public testing::TestWithParam<change_case> {};

TEST_P(consonly_changed_during_echo, is_refused) {
    temp_dir dir;
    const std::string file = dir.path("text");
    const std::string content =
        GetParam().vowel_free ? std::string(held_size, 'x') : vowel_text(held_size);
    write_file(file, content);
    age(file);
    started_program run = held_in_echo(file);
    GetParam().change(file);
    const program_result result = finish_program(run);
    EXPECT_EQ(result.err, "Error while reading file: File changed during the run\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(read_file(file) == GetParam().after(content));
}

INSTANTIATE_TEST_SUITE_P(
    changes, consonly_changed_during_echo,
    testing::Values(
        change_case{"overwritten", [](const std::string &file) { overwrite(file, "OVERWRITTEN"); },
                    [](const std::string &content) { return "OVERWRITTEN" + content.substr(11); }},
        change_case{"vowel_free_overwritten",
                    [](const std::string &file) { overwrite(file, "PSST"); },
                    [](const std::string &content) { return "PSST" + content.substr(4); }, true},
        change_case{
            "appended_to",
            [](const std::string &file) { append(file, std::string(appended_line)); },
            [](const std::string &content) { return content + std::string(appended_line); }},
        // A change of mode moves the change time alone.
        change_case{"mode_changed",
                    [](const std::string &file) { ASSERT_EQ(chmod(file.c_str(), 0600), 0); },
                    [](const std::string &content) { return content; }}),
    [](const testing::TestParamInfo<change_case> &param_info) { return param_info.param.name; });

// Bytes appended once the rewrite began are kept, just behind the kept ones,
// and the run still says that the file changed.
TEST(consonly_changed_during_rewrite, appended_bytes_are_kept) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    const std::string file = dir.path("text");
    const std::string content = vowel_text(3U << 20);
    write_file(file, content);
    run_options options = with_faults("grow-at-pwrite");
    // At the first write back, at the file's start: the writes past the end
    // that come before it are the rewrite's own.
    options.environment.push_back("QUARTET_FAULT_OFFSET=0");
    options.stdout_path = dir.path("output");
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.err, "Error while reading file: File changed during the run\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(read_file(dir.path("output")) == content);
    EXPECT_TRUE(read_file(file) == without_vowels(content) + std::string(appended_line));
}

// Runs consonly with options on dir's text, which held content when the line
// was appended: the echo is content, the line is kept behind the kept bytes,
// the change is told, and no record is left.
void expect_the_line_kept(const temp_dir &dir, const std::string &content, run_options options) {
    const std::string file = dir.path("text");
    options.stdout_path = dir.path("output");
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.err, "Error while reading file: File changed during the run\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(read_file(dir.path("output")) == content);
    EXPECT_TRUE(read_file(file) == without_vowels(content) + std::string(appended_line));
    EXPECT_FALSE(has_record(file));
}

// A line appended after the rewrite's mark, before its first save or while
// the file is grown for it, is kept too: the saves go past it, and the file
// reaches the saves' extent before any copy.
class consonly_appended_before_the_first_save : public testing::TestWithParam<std::string> {};

TEST_P(consonly_appended_before_the_first_save, is_kept) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    const std::string file = dir.path("text");
    SKIP_WITHOUT_RECORDS(dir.path(""));
    const std::string content = vowel_text(3U << 20);
    write_file(file, content);
    expect_the_line_kept(dir, content, with_faults(GetParam()));
}

// At the flush that follows the mark, and at the save's copy.
INSTANTIATE_TEST_SUITE_P(faults, consonly_appended_before_the_first_save,
                         testing::Values("grow-at-flush", "grow-at-copy"),
                         [](const testing::TestParamInfo<std::string> &param_info) {
                             return test_name(param_info.param);
                         });

// Bytes that another process appends in the instant before the run's mark,
// after its first record: the mark, appended, lands past them, where no
// record puts it, and the run takes it back, removes the record and tells of
// the change before any write back. The file is the text and those bytes,
// none of them lost, and the next run finds no record.
struct appended_before_the_mark_case {
    std::string name;
    std::size_t text_size;
    std::size_t appended;
    bool in_file;
};

void PrintTo(const appended_before_the_mark_case &c, std::ostream *out) {
    *out << c.name;
}

class consonly_appended_before_the_mark
    : public testing::TestWithParam<appended_before_the_mark_case> {};

// Whether the kernel appends with pwritev2's RWF_APPEND here: not before
// Linux 4.16, nor under qemu-user 7.
bool appends_in_one_write(const std::string &file) {
    write_file(file, "");
    const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    char byte = 'x';
    iovec part{&byte, 1};
    const bool appends = fd >= 0 && pwritev2(fd, &part, 1, -1, RWF_APPEND) == 1;
    if (fd >= 0) {
        (void)close(fd);
    }
    return appends;
}

TEST_P(consonly_appended_before_the_mark, is_kept_whole) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    const auto &c = GetParam();
    temp_dir dir;
    const std::string file = dir.path("text");
    if (!appends_in_one_write(file)) {
        GTEST_SKIP() << "no appending write here: the mark is written where the text ends";
    }
    if (!c.in_file) {
        SKIP_WITHOUT_RECORDS(dir.path(""));
    }
    const std::string content = vowel_text(c.text_size);
    write_file(file, content);
    std::string appended;
    for (int line = 0; appended.size() < c.appended; ++line) {
        appended += "appended line " + std::to_string(line) + "\n";
    }
    appended.resize(c.appended);
    write_file(dir.path("appended"), appended);
    run_options options = with_faults(c.in_file ? "grow-at-pwrite,no-xattr" : "grow-at-pwrite");
    // At the first write past the text, where the mark goes.
    options.environment.push_back("QUARTET_FAULT_OFFSET=" + std::to_string(c.text_size));
    options.environment.push_back("QUARTET_FAULT_APPENDED=" + dir.path("appended"));
    options.stdout_path = dir.path("output");
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.err, "Error while reading file: File changed during the run\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(read_file(dir.path("output")) == content);
    EXPECT_TRUE(read_file(file) == content + appended) << "appended bytes were lost";
    EXPECT_FALSE(has_record(file));
}

// Texts that end on a multiple of 8, and 100 bytes past one, where the mark
// lies past a few bytes of padding, in the sector that the text ends in.
INSTANTIATE_TEST_SUITE_P(
    lines, consonly_appended_before_the_mark,
    testing::Values(appended_before_the_mark_case{"a_few_bytes", 3U << 20, 60, false},
                    appended_before_the_mark_case{"many_bytes", 3U << 20, 24000, false},
                    appended_before_the_mark_case{"a_few_bytes_past_padding", (3U << 20) + 100, 60,
                                                  false},
                    appended_before_the_mark_case{"a_few_bytes_in_file", 3U << 20, 60, true},
                    appended_before_the_mark_case{"many_bytes_in_file", 3U << 20, 24000, true},
                    appended_before_the_mark_case{"a_few_bytes_past_padding_in_file",
                                                  (3U << 20) + 100, 60, true}),
    [](const testing::TestParamInfo<appended_before_the_mark_case> &param_info) {
        return param_info.param.name;
    });

// Bytes appended to a file whose rewrite was killed are kept by the run that
// finishes it, wherever the kill came: before the first save, or after it.
class consonly_appended_after_a_kill : public testing::TestWithParam<int> {};

TEST_P(consonly_appended_after_a_kill, are_kept_by_the_next_run) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    const std::string file = dir.path("text");
    SKIP_WITHOUT_RECORDS(dir.path(""));
    const std::string content = vowel_text(3U << 20);
    write_file(file, content);
    ASSERT_TRUE(killed_at_change(file, "", GetParam()));
    ASSERT_TRUE(has_record(file));
    append(file, std::string(appended_line));
    expect_the_line_kept(dir, content, {});
}

// The changes of the file, counted from 1: the record that nothing is done,
// the mark, the record of the saves' extent, the file grown to it, the save
// itself, its record, a write back.
INSTANTIATE_TEST_SUITE_P(changes, consonly_appended_after_a_kill, testing::Values(3, 4, 5, 7),
                         [](const testing::TestParamInfo<int> &param_info) {
                             return "killed_at_change_" + std::to_string(param_info.param);
                         });

// Where the record lies in the file, only slots where the text's length that
// they hold puts them, behind their mark, are taken for one: the bytes of a
// file left by a killed run, one byte or eight put before them, or from their
// mark on put after another text of whole words, are a text like any other.
struct moved_record_case {
    std::string name;
    std::string (*made)(const std::string &killed, std::size_t text_size);
};

void PrintTo(const moved_record_case &c, std::ostream *out) {
    *out << c.name;
}

class consonly_record_bytes_elsewhere : public testing::TestWithParam<moved_record_case> {};

TEST_P(consonly_record_bytes_elsewhere, are_not_taken_for_a_record) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    const std::string file = dir.path("text");
    const std::string content = vowel_text(3U << 20);
    write_file(file, content);
    ASSERT_TRUE(killed_at_change(file, "no-xattr", 7));
    ASSERT_TRUE(has_record(file));
    const std::string made = GetParam().made(read_file(file), content.size());
    write_file(file, made);
    run_options options = with_faults("no-xattr");
    options.stdout_path = dir.path("output");
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(read_file(dir.path("output")) == made);
    EXPECT_TRUE(read_file(file) == without_vowels(made));
}

INSTANTIATE_TEST_SUITE_P(
    files, consonly_record_bytes_elsewhere,
    testing::Values(moved_record_case{"one_byte_before", [](const std::string &killed,
                                                            std::size_t) { return "b" + killed; }},
                    moved_record_case{
                        "eight_bytes_before",
                        [](const std::string &killed, std::size_t) { return "bbbbbbbb" + killed; }},
                    moved_record_case{"its_end_after_another_text",
                                      [](const std::string &killed, std::size_t text_size) {
                                          return vowel_text(12344) +
                                                 killed.substr(in_file_mark_offset(text_size));
                                      }}),
    [](const testing::TestParamInfo<moved_record_case> &param_info) {
        return param_info.param.name;
    });

// A line appended after the mark, longer than all the rewrite drops: it would
// land on the mark, and where the record lies in the file, on the record
// too; it is staged past a new mark first, then moved behind the kept bytes.
class consonly_appended_more_than_dropped : public testing::TestWithParam<std::string> {};

TEST_P(consonly_appended_more_than_dropped, is_kept) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    const std::string file = dir.path("text");
    if (GetParam().find("no-xattr") == std::string::npos) {
        SKIP_WITHOUT_RECORDS(dir.path(""));
    }
    // Its mark, at 4104, just past the text's end, in a sector with the slots.
    const std::string content = std::string(4095, 'x') + "a\n";
    write_file(file, content);
    expect_the_line_kept(dir, content, with_faults("grow-at-flush" + GetParam()));
}

// Killed at each change: once the line came, the next run keeps it, from
// where it lay, from where it was staged, or behind the kept bytes. Only
// where the line came before the mark (the record in the file, killed
// between the two) is the file refused, untouched, as one written anew.
TEST_P(consonly_appended_more_than_dropped, is_kept_by_the_next_run) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    const std::string file = dir.path("text");
    if (GetParam().empty()) {
        SKIP_WITHOUT_RECORDS(dir.path(""));
    }
    const std::string content = std::string(4095, 'x') + "a\n";
    const std::string kept = without_vowels(content) + std::string(appended_line);
    for (int change = 1;; ++change) {
        (void)removexattr(file.c_str(), record_name);
        write_file(file, content);
        if (!killed_at_change(file, "grow-at-flush" + GetParam(), change)) {
            EXPECT_TRUE(read_file(file) == kept);
            break;
        }
        const std::string left = read_file(file);
        run_options options = with_faults("none" + GetParam());
        options.stdout_path = "/dev/null";
        const program_result result = run_program(consonly(), {file}, options);
        const std::string after = "killed at change " + std::to_string(change);
        if (result.status == 0) {
            // Before the line came, or after the cut: a run of its own.
            EXPECT_TRUE(read_file(file) == without_vowels(left)) << after;
        } else if (result.err == "Error while reading file: File changed during the run\n") {
            EXPECT_TRUE(read_file(file) == kept) << after;
        } else {
            EXPECT_EQ(result.err, "Error while checking file: Record of an unfinished rewrite "
                                  "does not match the file\n")
                << after;
            EXPECT_TRUE(read_file(file) == left) << after;
            // Where the mark goes, just past the text, in a sector with the
            // slots: not yet written.
            EXPECT_EQ(left.substr(4104, 8), std::string(8, '\0'))
                << after << ": refused once its mark was written";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(records, consonly_appended_more_than_dropped,
                         testing::Values("", ",no-xattr"),
                         [](const testing::TestParamInfo<std::string> &param_info) {
                             return param_info.param.empty() ? "in_an_attribute" : "in_the_file";
                         });

// Where the record lies in the file, bytes appended between a killed run and
// the next lie past it, and the next run finds it all the same, searching
// from the file's end back eight words at a time and a quarter MiB at a
// time: the record's slot then lies at each place in those, and across the
// edge of one. Killed just after the mark, or at a write back past the
// saves' extent.
// Lines of the slots' form itself, on the multiples of 8 the search looks
// at, are text like any other.
struct appended_in_file_case {
    int killed_at_change;
    std::size_t appended;
    std::string filler = "q";
};

void PrintTo(const appended_in_file_case &c, std::ostream *out) {
    *out << "killed at change " << c.killed_at_change << ", " << c.appended << " bytes of "
         << c.filler << " appended";
}

class consonly_appended_after_a_kill_in_file
    : public testing::TestWithParam<appended_in_file_case> {};

TEST_P(consonly_appended_after_a_kill_in_file, are_kept_by_the_next_run) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    const std::string file = dir.path("text");
    const std::string content = vowel_text(3U << 20);
    write_file(file, content);
    ASSERT_TRUE(killed_at_change(file, "no-xattr", GetParam().killed_at_change));
    ASSERT_TRUE(has_record(file));
    std::string appended;
    while (appended.size() < GetParam().appended) {
        appended += GetParam().filler;
    }
    appended.resize(GetParam().appended);
    appended += '\n';
    append(file, appended);
    run_options options = with_faults("no-xattr");
    options.stdout_path = dir.path("output");
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.err, "Error while reading file: File changed during the run\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(read_file(dir.path("output")) == content);
    EXPECT_TRUE(read_file(file) == without_vowels(content) + appended);
    EXPECT_FALSE(has_record(file));
}

std::vector<appended_in_file_case> appended_in_file_cases() {
    std::vector<appended_in_file_case> cases;
    // Killed before its third change, the file ends 160 bytes past the
    // slot's start: a line of n bytes and its newline put it 8 * (10 + n / 8)
    // bytes before where the search begins, the eight words of each step of
    // the search counted from there. A quarter MiB from there, where a
    // second read begins: the slot is the first read's second and first
    // word, then the second read's last.
    for (std::size_t appended = 0; appended <= 136; appended += 8) {
        cases.push_back({3, appended});
    }
    constexpr std::size_t quarter = std::size_t{256} << 10;
    for (const std::size_t appended : {quarter - 96, quarter - 88, quarter - 80}) {
        cases.push_back({3, appended});
    }
    cases.push_back({7, 0});
    cases.push_back({7, 13});
    for (const int change : {3, 7}) {
        for (const std::size_t appended : {std::size_t{80}, std::size_t{4096}, quarter + 168}) {
            cases.push_back({change, appended, "consonl3"});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(lines, consonly_appended_after_a_kill_in_file,
                         testing::ValuesIn(appended_in_file_cases()),
                         [](const testing::TestParamInfo<appended_in_file_case> &param_info) {
                             return "killed_at_change_" +
                                    std::to_string(param_info.param.killed_at_change) + "_" +
                                    std::to_string(param_info.param.appended) + "_bytes" +
                                    (param_info.param.filler == "q" ? "" : "_of_the_form");
                         });

// A run killed once it had moved a line appended after its mark behind the
// kept bytes, and recorded that, before its cut; the file then cut by
// another process, short of where the line was moved from: the next run
// moves nothing twice, and tells of the change.
TEST(consonly_appended_after_a_kill, once_moved_are_not_moved_again) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    const std::string file = dir.path("text");
    SKIP_WITHOUT_RECORDS(dir.path(""));
    const std::string content = vowel_text(3U << 20);
    const std::string moved = without_vowels(content) + std::string(appended_line);
    for (int change = 1;; ++change) {
        (void)removexattr(file.c_str(), record_name);
        write_file(file, content);
        ASSERT_TRUE(killed_at_change(file, "grow-at-flush", change))
            << "no kill left the line moved and the file not cut";
        if (read_so_far(file) == content.size() && written_so_far(file) == moved.size() &&
            read_file(file).size() > moved.size()) {
            break;
        }
    }
    const std::size_t mark_end = (content.size() + 7) / 8 * 8 + 8;
    ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(mark_end + 1)), 0);
    run_options options;
    options.stdout_path = dir.path("output");
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.err, "Error while reading file: File changed during the run\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(read_file(dir.path("output")) == moved);
    EXPECT_TRUE(read_file(file) == moved);
    EXPECT_FALSE(has_record(file));
}

// A run killed once it had moved a line appended during it behind the kept
// bytes and cut the file there, before it removed its record: the file is
// the run's result, and the next run echoes it, leaves it as it is, the
// line's vowels with it, removes the record and tells of the change.
TEST(consonly_appended_after_a_kill, once_cut_are_not_filtered) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    const std::string file = dir.path("text");
    SKIP_WITHOUT_RECORDS(dir.path(""));
    const std::string content = vowel_text(3U << 20);
    const std::string moved = without_vowels(content) + std::string(appended_line);
    for (int change = 1;; ++change) {
        (void)removexattr(file.c_str(), record_name);
        write_file(file, content);
        ASSERT_TRUE(killed_at_change(file, "grow-at-flush", change))
            << "no kill left the file cut and its record kept";
        if (has_record(file) && read_file(file) == moved) {
            break;
        }
    }
    run_options options;
    options.stdout_path = dir.path("output");
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.err, "Error while reading file: File changed during the run\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(read_file(dir.path("output")) == moved);
    EXPECT_TRUE(read_file(file) == moved) << "the moved line lost its vowels";
    EXPECT_FALSE(has_record(file));
}

// A run killed once it had moved bytes appended during it behind the kept
// ones, past the text's length but short of the mark, and recorded that, before
// its cut: the record's W lies past its L, which the next run takes as it is,
// finishing the file with the bytes kept and the change told.
TEST(consonly_appended_after_a_kill, once_moved_past_the_length_are_kept) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    const std::string file = dir.path("text");
    SKIP_WITHOUT_RECORDS(dir.path(""));
    // 33 bytes, one of them a vowel: its mark lies at 40, and 32 bytes are kept.
    const std::string content = std::string(32, 'x') + "a";
    const std::string appended = "ZZZZZZZ";
    write_file(dir.path("appended"), appended);
    const std::string moved = without_vowels(content) + appended;
    bool found = false;
    for (int change = 1; !found; ++change) {
        (void)removexattr(file.c_str(), record_name);
        write_file(file, content);
        run_options killing = with_faults("kill-at,grow-at-pwrite");
        killing.environment.push_back("QUARTET_FAULT_KILL_AT=" + std::to_string(change));
        killing.environment.push_back("QUARTET_FAULT_OFFSET=0");
        killing.environment.push_back("QUARTET_FAULT_APPENDED=" + dir.path("appended"));
        killing.stdout_path = "/dev/null";
        ASSERT_EQ(run_program(consonly(), {file}, killing).signal, SIGKILL)
            << "no kill left the bytes moved past the length and the file not cut";
        found = has_record(file) && written_so_far(file) == moved.size() &&
                read_file(file).size() > moved.size();
    }
    run_options options;
    options.stdout_path = dir.path("output");
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.err, "Error while reading file: File changed during the run\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(read_file(dir.path("output")) == moved);
    EXPECT_TRUE(read_file(file) == moved);
    EXPECT_FALSE(has_record(file));
}

// More appended bytes than the rewrite moves in one step keep their order.
TEST(consonly_changed_during_rewrite, many_appended_bytes_keep_their_order) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    const std::string file = dir.path("text");
    const std::string content = vowel_text(3U << 20);
    write_file(file, content);
    std::string appended;
    for (int line = 0; appended.size() < in_place_memory_size * 5 / 4; ++line) {
        appended += "appended line " + std::to_string(line) + "\n";
    }
    write_file(dir.path("appended"), appended);
    run_options options = with_faults("grow-at-pwrite");
    // At the first write back, at the file's start: the writes past the end
    // that come before it are the rewrite's own.
    options.environment.push_back("QUARTET_FAULT_OFFSET=0");
    options.environment.push_back("QUARTET_FAULT_APPENDED=" + dir.path("appended"));
    options.stdout_path = dir.path("output");
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.err, "Error while reading file: File changed during the run\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(read_file(file) == without_vowels(content) + appended);
}

// A limit on the size of the files it writes, reached by the echo, is a
// reported failure, not a death by SIGXFSZ.
TEST(consonly_limits, file_size_limit_reached_by_the_echo) {
    temp_dir dir;
    const std::string file = dir.path("text");
    const std::string content = vowel_text(8192);
    write_file(file, content);
    const std::string output = dir.path("output");
    write_file(output, std::string(8192, '-'));
    run_options options;
    options.stdout_path = output;
    options.stdout_mode = output_mode::append;
    options.file_size_limit = 12288;
    const file_state before = state_of(file);
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.err, "Error while writing output: File too large\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.signal, 0);
    expect_as_it_was(file, before);
}

// A size limit that the file's own length keeps to, but its saved bytes
// would pass: not even the smallest save fits, and the run stops there with
// one line, before any write back, the file as it was.
TEST(consonly_limits, file_size_limit_reached_by_the_saves) {
    temp_dir dir;
    const std::string file = dir.path("text");
    const std::string content = vowel_text(300000);
    write_file(file, content);
    run_options options;
    options.stdout_path = dir.path("output");
    options.file_size_limit = 400000;
    const file_state before = state_of(file);
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.err, "Error while writing file: File too large\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.signal, 0);
    EXPECT_TRUE(read_file(dir.path("output")) == content);
    expect_as_it_was(file, before);
    EXPECT_FALSE(has_record(file));
}

// A size limit a few bytes past the text's end, where the mark, or the mark
// and the slots where the record lies in the file, may fit or not: each run
// finishes, or, where the limit leaves no room for its first bytes past the
// text, refuses with one line and leaves the file as it was; never a stray
// byte of the mark in the result.
TEST(consonly_limits, file_size_limit_just_past_the_text) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    const std::string file = dir.path("text");
    const std::string content = vowel_text(300001);
    for (const bool in_file : {false, true}) {
        for (std::size_t past = 1; past <= 8 + 2 * 80 + 16; ++past) {
            SCOPED_TRACE((in_file ? "in the file, " : "") + std::to_string(past) +
                         " bytes past the text");
            write_file(file, content);
            run_options options = with_faults(in_file ? "no-xattr" : "");
            options.file_size_limit = content.size() + past;
            const program_result result = run_program(consonly(), {file}, options);
            EXPECT_TRUE(result.out == content);
            if (result.status == 0) {
                EXPECT_EQ(result.err, "");
                EXPECT_TRUE(read_file(file) == without_vowels(content));
            } else {
                EXPECT_EQ(result.err, "Error while writing file: File too large\n");
                EXPECT_EQ(result.status, 1);
                EXPECT_TRUE(read_file(file) == content) << "the file changed";
            }
            EXPECT_FALSE(has_record(file));
            if (HasFailure()) {
                return;
            }
        }
    }
}

TEST(consonly_descriptors, closed_standard_input_changes_nothing) {
    temp_dir dir;
    const std::string file = dir.path("text");
    const std::string content = vowel_text(5000);
    write_file(file, content);
    run_options options;
    options.close_stdin = true;
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, content);
    EXPECT_EQ(read_file(file), without_vowels(content));
}

// With standard error closed, a message written there during the run, as a
// library's might be, must not land in the file.
TEST(consonly_descriptors, closed_standard_error_takes_no_message_into_the_file) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    if (under_valgrind()) {
        GTEST_SKIP() << "valgrind does not start with standard error closed";
    }
    temp_dir dir;
    const std::string file = dir.path("text");
    const std::string content = vowel_text(5000);
    write_file(file, content);
    run_options options = with_faults("message-at-ftruncate");
    options.close_stderr = true;
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, content);
    EXPECT_EQ(read_file(file), without_vowels(content));
}

// What the run must go on with, exactly as with nothing in the way.
struct going_on_case {
    std::string name;
    std::string content;
    run_options options;
    bool needs_fault_library = false;
};

void PrintTo(const going_on_case &c, std::ostream *out) {
    *out << c.name;
}

class consonly_goes_on : public testing::TestWithParam<going_on_case> {};

TEST_P(consonly_goes_on, and_rewrites_exactly) {
    const auto &c = GetParam();
    if (c.needs_fault_library) {
        SKIP_WITHOUT_FAULT_LIBRARY();
    }
    if ((c.options.address_space_limit || c.options.stack_limit) &&
        (under_valgrind() || under_emulator() || built_with_sanitizer)) {
        GTEST_SKIP() << "the address space and stack here hold more than the program's own";
    }
    temp_dir dir;
    const std::string file = dir.path("text");
    write_file(file, c.content);
    const program_result result = run_program(consonly(), {file}, c.options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out == c.content);
    EXPECT_TRUE(read_file(file) == without_vowels(c.content));
}

run_options size_limit(std::size_t bytes) {
    run_options options;
    options.file_size_limit = bytes;
    return options;
}

run_options address_space(std::size_t bytes) {
    run_options options;
    options.address_space_limit = bytes;
    return options;
}

run_options small_stack(unsigned processors) {
    run_options options;
    options.stack_limit = std::size_t{24} << 10;
    options.processors = processors;
    return options;
}

// A vowel in 40000 bytes, so that the rewrite saves the text ahead of it.
std::string few_vowels(std::size_t size) {
    std::string text(size, 'x');
    for (std::size_t at = 1234; at < text.size(); at += 40000) {
        text[at] = 'a';
    }
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    situations, consonly_goes_on,
    testing::Values(
        // A file system without such locks: unguarded, not stopped.
        going_on_case{"lock_not_supported", vowel_text(3000), with_faults("flock-enolck"), true},
        going_on_case{"as_long_as_the_size_limit", vowel_text(3000), size_limit(3000)},
        // Blocks of zeros that are bytes of the text, not holes: read as a
        // hole reads, and taken for no change of another process's.
        going_on_case{"blocks_of_zeros_written",
                      vowel_text(300000) + std::string(3 * 4096 + 100, '\0') + vowel_text(800000),
                      {}},
        // Every block of the file is there, so no room is needed.
        going_on_case{"whole_blocks_need_no_room", vowel_text(8192),
                      with_faults("fallocate-nospace"), true},
        // An empty file is not read, but for a byte that shows it is empty,
        // and needs no memory for a rewrite.
        going_on_case{"empty_and_interrupted", "", with_faults("eintr"), true},
        going_on_case{"empty_in_little_memory", "", address_space(std::size_t{4} << 20)},
        // A stack of a few KiB (ulimit -s), the threads' too: the saves and
        // the kernel's copy within the file included.
        going_on_case{"on_a_small_stack", few_vowels(std::size_t{5} << 20), small_stack(1)},
        going_on_case{"on_small_stacks_of_threads", few_vowels(std::size_t{5} << 20),
                      small_stack(4)}),
    [](const testing::TestParamInfo<going_on_case> &param_info) { return param_info.param.name; });

// Room is reserved from the place of the first window that a write back
// changes: windows that stay where they lie need none.
struct room_case {
    std::string name;
    std::string start;
    off_t reserved_from;
};

void PrintTo(const room_case &c, std::ostream *out) {
    *out << c.name;
}

class consonly_room : public testing::TestWithParam<room_case> {};

TEST_P(consonly_room, is_reserved_where_the_writes_begin) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    const std::string file = dir.path("text");
    const auto hole_ends = static_cast<off_t>(8 * in_place_window_size);
    const std::string text = vowel_text(3000);
    {
        write_file(file, GetParam().start + vowel_text(3 * in_place_window_size));
        const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, text.data(), text.size(), hole_ends),
                  static_cast<ssize_t>(text.size()));
        ASSERT_EQ(close(fd), 0);
    }
    const std::string content = read_file(file);
    run_options options = with_faults("fallocate-told");
    options.stdout_path = dir.path("output");
    options.processors = 4;
    const program_result result = run_program(consonly(), {file}, options);
    const off_t from = GetParam().reserved_from;
    EXPECT_EQ(result.err, "fault library: fallocate " + std::to_string(from) + " " +
                              std::to_string(static_cast<off_t>(content.size()) - from) + "\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(read_file(file) == without_vowels(content));
}

INSTANTIATE_TEST_SUITE_P(starts, consonly_room,
                         testing::Values(room_case{"after_a_window_without_vowels",
                                                   std::string(in_place_window_size, 'x'),
                                                   static_cast<off_t>(in_place_window_size)},
                                         room_case{"at_a_vowel_in_the_first_window", "xa", 0}),
                         [](const testing::TestParamInfo<room_case> &param_info) {
                             return param_info.param.name;
                         });

// A file with holes comes out exact, whether its room could be reserved or
// not, and where the call that reserves it is interrupted first.
class consonly_sparse : public testing::TestWithParam<std::string> {};

TEST_P(consonly_sparse, is_rewritten_exactly) {
    if (!GetParam().empty()) {
        SKIP_WITHOUT_FAULT_LIBRARY();
    }
    temp_dir dir;
    const std::string file = dir.path("text");
    write_file(file, vowel_text(3000));
    make_sparse(file);
    const std::string content = read_file(file);
    run_options options = GetParam().empty() ? run_options{} : with_faults(GetParam());
    options.stdout_path = dir.path("output");
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(read_file(dir.path("output")) == content);
    EXPECT_TRUE(read_file(file) == without_vowels(content));
}

INSTANTIATE_TEST_SUITE_P(room, consonly_sparse,
                         testing::Values("", "fallocate-unsupported", "eintr"),
                         [](const testing::TestParamInfo<std::string> &param_info) {
                             return param_info.param.empty() ? std::string("reserved")
                                                             : test_name(param_info.param);
                         });

// On a full disk whose file system cannot reserve room (ext3), a file with
// holes whose mark finds room in its last block: the first save finds none,
// and the run stops there with one line, before any write back, the file as
// it was; once there is room, the next run rewrites it.
TEST(consonly_sparse_on_a_full_disk, is_finished_once_there_is_room) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    const std::string file = dir.path("text");
    SKIP_WITHOUT_RECORDS(dir.path(""));
    write_file(file, vowel_text(3000));
    make_hole_in_the_text(file, at_a_block_end - 100);
    const std::string content = read_file(file);
    run_options full = with_faults("fallocate-unsupported,full-disk");
    full.stdout_path = "/dev/null";
    const program_result stopped = run_program(consonly(), {file}, full);
    EXPECT_EQ(stopped.err, "Error while writing file: No space left on device\n");
    EXPECT_EQ(stopped.status, 1);
    // Stopped at its first save, before any write back: the file as it was.
    EXPECT_FALSE(has_record(file));
    EXPECT_TRUE(read_file(file) == content);
    const program_result finished = run_program(consonly(), {file});
    EXPECT_EQ(finished.err, "");
    EXPECT_EQ(finished.status, 0);
    EXPECT_TRUE(finished.out == content);
    EXPECT_TRUE(read_file(file) == without_vowels(content));
    EXPECT_FALSE(has_record(file));
}

// A read that fails while the writer and the other readers wait for it (the
// read of window 0, held until they all wait) wakes them, and the run ends
// with nothing written back.
TEST(consonly_failed_read, wakes_the_threads_waiting_for_it) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    SKIP_WITHOUT_THREAD_HOLDS();
    temp_dir dir;
    const std::string file = dir.path("text");
    write_file(file, vowel_text(3U << 20));
    const file_state before = state_of(file);
    run_options options = with_faults("hold-pread,pread-held-fails");
    options.environment.push_back("QUARTET_FAULT_HOLD_AT=0");
    options.stdout_path = dir.path("output");
    options.processors = 4;
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.err, "Error while reading file: Input/output error\n");
    EXPECT_EQ(result.status, 1);
    expect_as_it_was(file, before);
}

// A failed write back ends the run, with the other threads' windows stopped
// (the text has more windows than the threads hold at once), and the file as
// it was.
class consonly_failed_write_back : public testing::TestWithParam<std::string> {};

TEST_P(consonly_failed_write_back, ends_the_run) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    const std::string file = dir.path("text");
    const std::string content = vowel_text(3U << 20);
    write_file(file, content);
    run_options options = with_faults(GetParam());
    options.stdout_path = dir.path("output");
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.err, "Error while writing file: Input/output error\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(dir.path("output")), content);
    EXPECT_EQ(read_file(file), content);
}

INSTANTIATE_TEST_SUITE_P(faults, consonly_failed_write_back,
                         testing::Values("pwrite", "pwrite,no-thread", "pwrite,one-thread"),
                         [](const testing::TestParamInfo<std::string> &param_info) {
                             return test_name(param_info.param);
                         });

// After one failed write back, no window more is written, and the readers,
// which hold the ring's other windows, end too. The record lets every window
// land at once (the text is saved whole), so only the stop keeps the writer
// from the file: the read of window 1 is held until every other thread
// waits, so that window 0's write fails while the readers wait.
TEST(consonly_failed_write_back, stops_the_other_threads) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    SKIP_WITHOUT_THREAD_HOLDS();
    temp_dir dir;
    const std::string file = dir.path("text");
    const std::string content = vowel_text(32 * in_place_window_size);
    write_file(file, content);
    run_options options = with_faults("pwrite-once,hold-pread");
    // The first write back, at the file's start, after the rewrite's own
    // writes past the end.
    options.environment.push_back("QUARTET_FAULT_OFFSET=0");
    options.environment.push_back("QUARTET_FAULT_HOLD_AT=" + std::to_string(in_place_window_size));
    options.stdout_path = dir.path("output");
    options.processors = 4;
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.err, "Error while writing file: Input/output error\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(read_file(dir.path("output")) == content);
    EXPECT_TRUE(read_file(file).substr(0, content.size()) == content);
}

// A read that fails with part of the file written back ends the run with the
// system's own description; the echo holds the former content, and the next
// run echoes the text the file stands for (what the first run had read,
// filtered, then the rest) and finishes the rewrite exactly.
TEST(consonly_failed_read, in_the_middle_of_the_rewrite) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    if (!keeps_records(dir.path(""))) {
        GTEST_SKIP() << "without user attributes a rewrite cut short cannot be finished";
    }
    const std::string file = dir.path("text");
    const std::string content = vowel_text(3U << 20);
    write_file(file, content);
    run_options options = with_faults("pread-after-pwrite");
    options.stdout_path = dir.path("output");
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.err, "Error while reading file: Input/output error\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(read_file(dir.path("output")) == content);
    const std::string stands_for = text_the_file_stands_for(file, content, read_file(file));
    run_options plain;
    plain.stdout_path = dir.path("output");
    const program_result finishing = run_program(consonly(), {file}, plain);
    EXPECT_EQ(finishing.err, "");
    EXPECT_EQ(finishing.status, 0);
    EXPECT_TRUE(read_file(dir.path("output")) == stands_for);
    EXPECT_TRUE(read_file(file) == without_vowels(content));
}

// The kernel's copy failing once it has begun: the failure is told, the file
// is untouched, and the echo is not started again another way, which would
// repeat its first bytes.
struct echo_failure {
    std::string fault;
    std::string message;
    // How much of the echo the kernel's copy sent before it failed.
    std::size_t echoed;
};

void PrintTo(const echo_failure &c, std::ostream *out) {
    *out << c.fault;
}

class consonly_echo_failure : public testing::TestWithParam<echo_failure> {};

TEST_P(consonly_echo_failure, after_it_began) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    const std::string file = dir.path("text");
    const std::string content = vowel_text(held_size);
    write_file(file, content);
    const file_state before = state_of(file);
    run_options options = with_faults(GetParam().fault);
    options.stdout_path = dir.path("output");
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.err, GetParam().message);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(read_file(dir.path("output")) == content.substr(0, GetParam().echoed));
    expect_as_it_was(file, before);
}

INSTANTIATE_TEST_SUITE_P(
    faults, consonly_echo_failure,
    testing::Values(echo_failure{"sendfile-eio-later",
                                 "Error while writing output: Input/output error\n", 4096},
                    echo_failure{"sendfile-enospc-later",
                                 "Error while writing output: No space left on device\n", 4096},
                    echo_failure{"sendfile-einval-later",
                                 "Error while writing output: Invalid argument\n", 4096},
                    // Only a copy the output cannot take at all is made another way.
                    echo_failure{"sendfile-eio", "Error while writing output: Input/output error\n",
                                 0}),
    [](const testing::TestParamInfo<echo_failure> &param_info) {
        return test_name(param_info.param.fault);
    });

// The rewrite's threads have all ended by the time the file is closed.
TEST(consonly_threads, end_before_the_file_is_closed) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    const std::string file = dir.path("text");
    const std::string content = vowel_text(3U << 20);
    write_file(file, content);
    run_options options = with_faults("unjoined-threads");
    options.stdout_path = "/dev/null";
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(read_file(file) == without_vowels(content));
}

} // namespace
