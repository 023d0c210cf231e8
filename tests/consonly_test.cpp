#include "consonly_record.h"
#include "consonly_support.h"
#include "in_place_filter.h"
#include "run_program.h"
#include "temp_dir.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The unprivileged user that root runs a program as, to be held to file modes.
constexpr unsigned nobody = 65534;

void copy_file(const std::string &from, const std::string &to, mode_t mode) {
    write_file(to, read_file(from));
    ASSERT_EQ(chmod(to.c_str(), mode), 0);
}

// Whether user uid may run the program at path: every folder on the way must
// let it pass.
bool reachable_by(unsigned uid, const std::string &path) {
    const pid_t child = fork();
    if (child == 0) {
        _exit(setgid(uid) == 0 && setuid(uid) == 0 && access(path.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A text, what consonly leaves of it, and the processors it may use (0: all
// of them): on one the rewrite takes one thread, on two it takes two, on more
// up to four; every arrangement leaves the same file.
struct content_case {
    std::string name;
    std::string before;
    std::string after;
    unsigned processors = 0;
};

void PrintTo(const content_case &c, std::ostream *out) {
    *out << c.name;
}

class consonly_content : public testing::TestWithParam<content_case> {};

TEST_P(consonly_content, echoes_then_rewrites_without_vowels) {
    const auto &c = GetParam();
    temp_dir dir;
    const std::string file = dir.path("text");
    write_file(file, c.before);
    run_options options;
    options.stdout_path = dir.path("output");
    if (c.processors > 0) {
        options.processors = c.processors;
    }
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_TRUE(read_file(dir.path("output")) == c.before);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(read_file(file) == c.after);
}

std::string many_vowels() {
    std::string text;
    while (text.size() < (1U << 20)) {
        text += "Queueing aeiou idea; YAY! ";
    }
    return text;
}

content_case filtered(std::string name, std::string text, unsigned processors = 0) {
    std::string after = without_vowels(text);
    return {std::move(name), std::move(text), std::move(after), processors};
}

std::vector<content_case> contents() {
    std::vector<content_case> cases = {
        {"empty", "", ""},
        {"python", "Python\n", "Pthn\n"},
        {"y_is_a_vowel", "rhythm Yay\n", "rhthm \n"},
        {"no_vowels", "bcd fgh 123\n", "bcd fgh 123\n"},
        {"only_vowels", "aeiouyAEIOUY", ""},
        {"upper_case", "HELLO World", "HLL Wrld"},
        {"accents_kept", "caf\xc3\xa9 na\xc3\xafve\n", "cf\xc3\xa9 n\xc3\xafv\n"},
        {"nul_bytes", std::string("a\0b\0e", 5), std::string("\0b\0", 3)},
        {"vowel_last", "xyz", "xz"},
    };
    // Longer than a window of the rewrite, so the kept bytes go back in
    // several writes.
    cases.push_back(filtered("random_bytes", random_bytes((1U << 20) + 77, 1)));
    cases.push_back(filtered("vowel_heavy", many_vowels()));
    // Just short of, at and just past a whole number of windows.
    for (std::size_t windows = 1; windows <= 3; ++windows) {
        for (const std::size_t size : {windows * quartet::letters::in_place_window_size - 1,
                                       windows * quartet::letters::in_place_window_size,
                                       windows * quartet::letters::in_place_window_size + 1}) {
            cases.push_back(filtered(std::to_string(size) + "_bytes", vowel_text(size)));
        }
    }
    const std::string many_windows = vowel_text(3U << 20) + random_bytes(100000, 5);
    for (const unsigned processors : {1U, 2U, 3U}) {
        cases.push_back(filtered("many_windows_on_" + std::to_string(processors) + "_processors",
                                 many_windows, processors));
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(contents, consonly_content, testing::ValuesIn(contents()),
                         [](const testing::TestParamInfo<content_case> &param_info) {
                             return param_info.param.name;
                         });

TEST(consonly_usage, needs_exactly_one_path) {
    for (const auto &args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
        const program_result result = run_program(consonly(), args);
        EXPECT_EQ(result.out, "Usage: consonly <file>\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 255);
    }
}

TEST(consonly_open, missing_file_is_reported_and_not_created) {
    temp_dir dir;
    const program_result result = run_program(consonly(), {dir.path("missing")});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error while opening file: No such file or directory\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(access(dir.path("missing").c_str(), F_OK), 0);
}

TEST(consonly_open, directory_is_reported) {
    temp_dir dir;
    const program_result result = run_program(consonly(), {dir.path("")});
    EXPECT_EQ(result.err, "Error while opening file: Is a directory\n");
    EXPECT_EQ(result.status, 1);
}

TEST(consonly_open, read_only_file_is_reported_and_unchanged) {
    temp_dir dir;
    const std::string file = dir.path("locked");
    write_file(file, "Python\n");
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    std::string program = consonly();
    run_options options;
    if (geteuid() == 0) {
        // Root may write any file; an unprivileged user is held to the mode.
        // The build may lie in a folder closed to that user, such as root's
        // home, so the user runs a copy of the program beside the file.
        options.as_uid = nobody;
        ASSERT_EQ(chmod(dir.path("").c_str(), 0755), 0);
        program = dir.path("consonly");
        copy_file(consonly(), program, 0755);
        if (!reachable_by(nobody, program)) {
            GTEST_SKIP() << "the temporary folder " << dir.path("") << " lies where user " << nobody
                         << " cannot reach it";
        }
    }
    const program_result result = run_program(program, {file}, options);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error while opening file: Permission denied\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(file), "Python\n");
}

// An output that cannot take the echo leaves the file exactly as it was.
struct output_fault {
    std::string name;
    run_options options;
    std::string message;
};

void PrintTo(const output_fault &c, std::ostream *out) {
    *out << c.name;
}

class consonly_output : public testing::TestWithParam<output_fault> {};

TEST_P(consonly_output, failure_leaves_the_file_unchanged) {
    temp_dir dir;
    const std::string file = dir.path("text");
    const std::string content = many_vowels();
    write_file(file, content);
    const program_result result = run_program(consonly(), {file}, GetParam().options);
    EXPECT_EQ(result.err, GetParam().message);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(read_file(file), content);
}

INSTANTIATE_TEST_SUITE_P(
    outputs, consonly_output,
    testing::Values(output_fault{"full_disk",
                                 [] {
                                     run_options o;
                                     o.stdout_path = "/dev/full";
                                     return o;
                                 }(),
                                 "Error while writing output: No space left on device\n"},
                    output_fault{"reader_gone",
                                 [] {
                                     run_options o;
                                     o.stdout_reader_gone = true;
                                     return o;
                                 }(),
                                 "Error while writing output: Broken pipe\n"},
                    output_fault{"closed",
                                 [] {
                                     run_options o;
                                     o.close_stdout = true;
                                     return o;
                                 }(),
                                 "Error while writing output: Bad file descriptor\n"}),
    [](const testing::TestParamInfo<output_fault> &param_info) { return param_info.param.name; });

TEST(consonly_file, stays_the_same_file) {
    temp_dir dir;
    const std::string file = dir.path("text");
    const std::string other_name = dir.path("hard-link");
    const std::string symlink_name = dir.path("symlink");
    write_file(file, "Python\n");
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(link(file.c_str(), other_name.c_str()), 0);
    ASSERT_EQ(symlink(file.c_str(), symlink_name.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);

    const program_result result = run_program(consonly(), {symlink_name});
    ASSERT_EQ(result.status, 0);

    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2U);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(read_file(other_name), "Pthn\n");
    struct stat link_stat {};
    ASSERT_EQ(lstat(symlink_name.c_str(), &link_stat), 0);
    EXPECT_TRUE(S_ISLNK(link_stat.st_mode));
}

// Failures injected into the system calls, with what each leaves of the file.
struct injected_fault {
    std::string fault;
    std::string out;
    std::string message;
    // What the file holds after the run, or, where the run left it to be
    // finished, what it holds once the next run has finished it.
    std::string file_after;
    int status;
    bool finished_by_the_next_run = false;
    // Whether the fault lies on the way of a record.
    bool needs_records = false;
};

void PrintTo(const injected_fault &c, std::ostream *out) {
    *out << c.fault;
}

class consonly_fault : public testing::TestWithParam<injected_fault> {};

TEST_P(consonly_fault, is_reported) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    const auto &c = GetParam();
    temp_dir dir;
    const std::string file = dir.path("text");
    write_file(file, "Python\n");
    if (c.needs_records && !keeps_records(file)) {
        GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";
    }
    const program_result result = run_program(consonly(), {file}, with_faults(c.fault));
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(result.status, c.status);
    if (c.finished_by_the_next_run) {
        const program_result next = run_program(consonly(), {file});
        EXPECT_EQ(next.out, c.file_after);
        EXPECT_EQ(next.err, "");
        EXPECT_EQ(next.status, 0);
    }
    EXPECT_EQ(read_file(file), c.file_after);
}

INSTANTIATE_TEST_SUITE_P(
    faults, consonly_fault,
    testing::Values(
        injected_fault{"pwrite", "Python\n", "Error while writing file: Input/output error\n",
                       "Python\n", 1},
        injected_fault{"pwrite-nothing", "Python\n",
                       "Error while writing file: No space left on device\n", "Python\n", 1},
        // A save whose copy finds no room for blocks of its own, as on a
        // nearly full xfs: the run stops before its first write back, and
        // its mark and record go, leaving the file as it was.
        injected_fault{"unshare-nospace", "Python\n",
                       "Error while writing file: No space left on device\n", "Python\n", 1},
        // The kept bytes are in place, and the record says so: the next
        // run echoes them alone and cuts the file after them.
        injected_fault{"ftruncate", "Python\n", "Error while cutting file: Input/output error\n",
                       "Pthn\n", 1, true},
        injected_fault{"close", "Python\n", "Error while closing file: Input/output error\n",
                       "Pthn\n", 1},
        // A record that cannot be written for any cause but a want
        // of room or of attributes stops the run before its first
        // write: going on unguarded would hide a failing disk.
        injected_fault{"setxattr", "Python\n",
                       "Error while recording the rewrite: Input/output error\n", "Python\n", 1,
                       false, true},
        injected_fault{"getrandom", "Python\n",
                       "Error while recording the rewrite: Function not implemented\n", "Python\n",
                       1, false, true},
        // The rewrite is done, but its record stays: the run fails,
        // and the next one finds nothing left but the record.
        injected_fault{"removexattr", "Python\n",
                       "Error while removing the rewrite's record: Input/output error\n", "Pthn\n",
                       1, true, true}),
    [](const testing::TestParamInfo<injected_fault> &param_info) {
        return test_name(param_info.param.fault);
    });

std::string fault_test_name(const testing::TestParamInfo<std::string> &param_info) {
    return test_name(param_info.param);
}

// Calls that move fewer bytes than asked or are interrupted, threads that
// cannot be started to share the windows, and a file system that refuses to
// write the record (the rewrite then goes on unguarded) change nothing: the
// echo and the file come out byte for byte.
struct harmless_fault {
    std::string faults;
    std::string (*content)();
    // Whether the echo goes to a regular file, which the kernel copies to
    // by other means than to a pipe.
    bool echo_to_a_file = false;
};

void PrintTo(const harmless_fault &c, std::ostream *out) {
    *out << c.faults;
}

class consonly_harmless_fault : public testing::TestWithParam<harmless_fault> {};

TEST_P(consonly_harmless_fault, leaves_the_echo_and_the_file_exact) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    const auto &c = GetParam();
    temp_dir dir;
    const std::string file = dir.path("text");
    const std::string content = c.content();
    write_file(file, content);
    run_options options = with_faults(c.faults);
    if (c.echo_to_a_file) {
        options.stdout_path = dir.path("echo");
    }
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(c.echo_to_a_file ? read_file(dir.path("echo")) : result.out, content);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(file), without_vowels(content));
}

// A few thousand bytes, for calls that move one byte at a time; more windows
// than the rewrite holds at once, for the threads.
std::string short_text() {
    return random_bytes(3000, 2) + "Queueing aeiou idea; YAY!";
}

std::string long_text() {
    return vowel_text(3U << 20);
}

INSTANTIATE_TEST_SUITE_P(faults, consonly_harmless_fault,
                         testing::Values(harmless_fault{"trickle", short_text},
                                         harmless_fault{"eintr", short_text},
                                         harmless_fault{"eintr", short_text, true},
                                         harmless_fault{"trickle", short_text, true},
                                         harmless_fault{"no-sendfile", short_text},
                                         harmless_fault{"trickle,no-sendfile", short_text},
                                         harmless_fault{"eintr,no-sendfile", short_text},
                                         harmless_fault{"no-thread", long_text},
                                         harmless_fault{"one-thread", long_text},
                                         harmless_fault{"setxattr-unsupported", long_text}),
                         [](const testing::TestParamInfo<harmless_fault> &param_info) {
                             return test_name(param_info.param.faults) +
                                    (param_info.param.echo_to_a_file ? "_into_a_file" : "");
                         });

// An output that the kernel cannot copy to (one opened for appending) gets the
// echo written out instead.
TEST(consonly_output, appending_output_gets_the_whole_echo) {
    temp_dir dir;
    const std::string file = dir.path("text");
    const std::string output = dir.path("output");
    const std::string content = many_vowels();
    write_file(file, content);
    write_file(output, "before\n");
    run_options options;
    options.stdout_path = output;
    options.stdout_mode = output_mode::append;
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(output), "before\n" + content);
    EXPECT_EQ(read_file(file), without_vowels(content));
}

// A request to end the run: before the rewrite it ends the run at once with
// the file untouched; during the rewrite it waits until the file is complete.
struct termination_case {
    std::string name;
    std::string fault;
    int signal;
    bool output_to_file;
    bool rewritten;
};

void PrintTo(const termination_case &c, std::ostream *out) {
    *out << c.name;
}

class consonly_termination : public testing::TestWithParam<termination_case> {};

TEST_P(consonly_termination, leaves_the_file_whole) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    const auto &c = GetParam();
#if defined(__SANITIZE_THREAD__)
    if (c.signal == SIGSEGV) {
        GTEST_SKIP() << "the sanitizer's own handler takes SIGSEGV";
    }
#endif
    if (under_emulator() && (c.signal == SIGSEGV || c.signal == SIGABRT)) {
        GTEST_SKIP() << "qemu-user handles the fault signals itself";
    }
    // valgrind catches SIGSEGV itself, to see the program's own faults, and
    // now and then passes one that another process sent straight on to the
    // program, whatever its mask: a few runs in a hundred under load, none
    // without valgrind.
    if (under_valgrind() && c.signal == SIGSEGV) {
        GTEST_SKIP() << "valgrind takes SIGSEGV first, whatever the program's mask";
    }
    temp_dir dir;
    const std::string file = dir.path("text");
    // More windows than the rewrite holds at once, so that the signal comes
    // with most of it to go.
    const std::string content = vowel_text(5U << 19);
    write_file(file, content);
    run_options options = with_faults(c.fault);
    options.environment.push_back("QUARTET_FAULT_SIGNAL=" + std::to_string(c.signal));
    // To a file, the echo goes by the kernel's copy; to a pipe, by writes.
    if (c.output_to_file) {
        options.stdout_path = dir.path("output");
    }
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.signal, c.signal);
    EXPECT_EQ(result.err, "");
    if (c.rewritten) {
        EXPECT_EQ(c.output_to_file ? read_file(dir.path("output")) : result.out, content);
        EXPECT_EQ(read_file(file), without_vowels(content));
    } else {
        EXPECT_EQ(read_file(file), content);
    }
}

INSTANTIATE_TEST_SUITE_P(
    signals, consonly_termination,
    testing::Values(
        termination_case{"term_during_echo_to_file", "signal-at-sendfile", SIGTERM, true, false},
        termination_case{"int_during_echo_to_pipe", "signal-at-write", SIGINT, false, false},
        termination_case{"term_during_rewrite", "signal-at-pwrite", SIGTERM, false, true},
        termination_case{"int_during_rewrite", "signal-at-pwrite", SIGINT, true, true},
        termination_case{"hup_during_rewrite", "signal-at-pwrite", SIGHUP, false, true},
        // Every signal that would end the process waits as well.
        termination_case{"usr1_during_echo", "signal-at-write", SIGUSR1, false, false},
        termination_case{"usr1_during_rewrite", "signal-at-pwrite", SIGUSR1, false, true},
        termination_case{"alrm_during_rewrite", "signal-at-pwrite", SIGALRM, true, true},
        termination_case{"real_time_during_rewrite", "signal-at-pwrite", SIGRTMIN + 3, false, true},
        // The fault signals too, when another process sends them.
        termination_case{"segv_sent_during_rewrite", "signal-at-pwrite", SIGSEGV, true, true},
        termination_case{"abrt_sent_during_rewrite", "signal-at-pwrite", SIGABRT, false, true}),
    [](const testing::TestParamInfo<termination_case> &param_info) {
        return param_info.param.name;
    });

// A signal that stops the process still stops it during the rewrite, as ^Z
// does; once continued, the run ends as ever.
TEST(consonly_stop_signal, stops_the_rewrite_until_continued) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    if (under_valgrind()) {
        GTEST_SKIP() << "a process under valgrind does not stop for a SIGTSTP it sends itself";
    }
    temp_dir dir;
    const std::string file = dir.path("text");
    const std::string content = vowel_text(5U << 19);
    write_file(file, content);
    run_options options = with_faults("signal-at-pwrite");
    options.environment.push_back("QUARTET_FAULT_SIGNAL=" + std::to_string(SIGTSTP));
    options.stdout_path = dir.path("output");
    options.own_process_group = true;
    started_program run = start_program(consonly(), {file}, options);
    siginfo_t info{};
    // Looked at, not reaped: finish_program waits for it after.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(run.pid), &info, WSTOPPED | WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_code, CLD_STOPPED);
    EXPECT_EQ(info.si_status, SIGTSTP);
    // Stopped in the rewrite, not after it: the file is not yet cut.
    EXPECT_GE(read_file(file).size(), content.size());
    ASSERT_EQ(kill(run.pid, SIGCONT), 0);
    const program_result result = finish_program(run);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(read_file(dir.path("output")) == content);
    EXPECT_TRUE(read_file(file) == without_vowels(content));
}

// Another process cuts the file to half its size at some point of the run.
class consonly_changed_file : public testing::TestWithParam<std::string> {};

TEST_P(consonly_changed_file, is_reported) {
    SKIP_WITHOUT_FAULT_LIBRARY();
    temp_dir dir;
    const std::string file = dir.path("text");
    write_file(file, many_vowels());
    run_options options = with_faults(GetParam());
    // So that the echo goes by the kernel's copy, and the first read is the rewrite's.
    options.stdout_path = dir.path("output");
    // The rewrite's first writes go past the end; the cut comes at the
    // first write back, at the file's start.
    if (GetParam().find("pwrite") != std::string::npos) {
        options.environment.push_back("QUARTET_FAULT_OFFSET=0");
    }
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.err, "Error while reading file: File changed during the run\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.signal, 0);
}

INSTANTIATE_TEST_SUITE_P(faults, consonly_changed_file,
                         testing::Values("shrink-at-sendfile", "shrink-at-pread",
                                         "shrink-at-pwrite", "shrink-at-pread,no-sendfile",
                                         "shrink-at-pread,no-thread"),
                         fault_test_name);

// The file passes through a small window, whatever its size.
TEST(consonly_memory, stays_small_for_a_large_file) {
    if (under_valgrind()) {
        GTEST_SKIP() << "valgrind's own memory is measured too";
    }
    if (under_emulator()) {
        GTEST_SKIP() << "the emulator's own memory is measured too";
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow memory is measured too";
#endif
    temp_dir dir;
    const std::string file = dir.path("text");
    std::string content = vowel_text(64U << 20);
    write_file(file, content);
    const std::string expected = without_vowels(content);
    content.clear();
    content.shrink_to_fit();
    run_options options;
    options.stdout_path = "/dev/null";
    options.measure_memory = true;
    const program_result result = run_program(consonly(), {file}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(file), expected);
    EXPECT_LE(result.peak_memory_kib, 8 * 1024);
}

} // namespace
