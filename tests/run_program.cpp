/*
 * Starts a program in a forked child with the descriptors, limits, signals and environment a test
 * asks for, then collects its output and how it ended. The start step builds an argument vector,
 * wrapped for valgrind, the memory measurer or an emulator, and hands back a started_program
 * holding the child's pid and the read ends of its pipes. The finish step drains those pipes,
 * waits for the child and turns its wait status into a program_result. A test may read part of the
 * output between the two, and the finish step puts that part back in front. Problems on the
 * parent's side are thrown, while those in the child show as an exit status.
 */
#include "run_program.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef PEAK_MEMORY
#error "PEAK_MEMORY must name the built peak_memory program"
#endif
#ifndef PROGRAM_DIR
#error "PROGRAM_DIR must name the folder of the built programs"
#endif
#ifndef PROGRAM_EMULATOR
#error "PROGRAM_EMULATOR must give the command the programs run under, or be empty"
#endif

namespace {

// The emulator's command as words, such as {"qemu-s390x", "-L", "/usr/s390x-linux-gnu"}.
std::vector<std::string> emulator_words() {
    // The command is split at whitespace alone, without a shell's quoting, so no word can hold a
    // space. No words means that programs run directly, which is what under_emulator tests.
    std::vector<std::string> words;
    std::istringstream command{PROGRAM_EMULATOR};
    for (std::string word; command >> word;) {
        words.push_back(word);
    }
    return words;
}

// A setting for the dynamic loader, such as LD_PRELOAD, which must reach the
// emulated program's loader rather than the emulator's own, where a library
// of the target's instruction set would not load.
bool for_the_loader(const std::string &setting) {
    // Searching backwards from position 0 can match only at the start: "LD_PRELOAD=x" passes,
    // "MY_LD_PATH=x" does not.
    return setting.rfind("LD_", 0) == 0;
}

// The emulator starts the program with the given argument vector and loader
// settings. The emulator passes the rest of its environment on unchanged.
std::vector<std::string> emulated(const std::vector<std::string> &argv, const std::string &program,
                                  const std::vector<std::string> &environment) {
    // Both argv.front() and argv.begin() + 1 below need at least one element.
    if (argv.empty()) {
        throw std::logic_error("an emulator cannot start a program without argv[0]");
    }
    std::vector<std::string> words = emulator_words();
    for (const std::string &setting : environment) {
        if (for_the_loader(setting)) {
            // The emulator splits its -E values at commas.
            if (setting.find(',') != std::string::npos) {
                throw std::logic_error("a loader setting with a comma cannot pass the emulator");
            }
            words.insert(words.end(), {"-E", setting});
        }
    }
    // The file to run and its argv[0] are passed apart, so a test may choose an argv[0] that
    // differs from the path. With argv {"p", "a"} the command ends in -0 p, the program's path,
    // then a.
    words.insert(words.end(), {"-0", argv.front(), program});
    words.insert(words.end(), argv.begin() + 1, argv.end());
    return words;
}

// Reads both outputs together until each has ended. Reading one to its end first could hang: the
// child would block on the other once that pipe filled. Closes both descriptors, so the caller
// must not use them again.
void drain(int fd_out, int fd_err, program_result &result) {
    pollfd fds[2] = {{fd_out, POLLIN, 0}, {fd_err, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    // poll skips a negative descriptor, as for an output that is not captured.
    int open_count = (fd_out >= 0) + (fd_err >= 0);
    char chunk[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN: when the writer has gone, poll may report only
            // POLLHUP, and the read then returns 0 to mark the end.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // An interrupted read is left for the next round, while any other failure counts
                // as the end. Setting -1 makes poll and this loop pass over the entry from then
                // on.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

} // namespace

program_result run_program(const std::string &program, const std::vector<std::string> &args,
                           const run_options &options) {
    started_program started = start_program(program, args, options);
    return finish_program(started);
}

started_program start_program(const std::string &program, const std::vector<std::string> &args,
                              const run_options &options) {
    std::vector<std::string> words;
    std::string executable = program;
    std::string report;
    if (options.argv) {
        if (under_valgrind()) {
            throw std::logic_error("a chosen argv[0] cannot pass through valgrind");
        }
        // The chosen vector replaces the default one whole, so args is not used here. The file
        // executed is still program.
        words = *options.argv;
    } else {
        if (under_valgrind()) {
            executable = "/usr/bin/valgrind";
            // Blocks only possibly lost are neither errors nor shown: glibc
            // keeps joined threads' storage for its next threads, and a run
            // that ends by a signal leaves it so.
            words = {executable,
                     "--quiet",
                     "--error-exitcode=99",
                     "--leak-check=full",
                     "--errors-for-leak-kinds=definite,indirect",
                     "--show-leak-kinds=definite,indirect"};
        }
        if (options.measure_memory) {
            if (under_valgrind()) {
                throw std::logic_error("valgrind's memory would be measured too");
            }
            executable = PEAK_MEMORY;
            report = (std::filesystem::temp_directory_path() / "quartet-peak.XXXXXX").string();
            // mkstemp writes the unique name over the X's in report itself. Only the name is
            // needed, since peak_memory opens the file again by its path.
            const int fd = mkstemp(report.data());
            if (fd < 0) {
                throw std::runtime_error("cannot make a file for the memory report");
            }
            close(fd);
            words = {executable, report};
        }
        words.push_back(program);
        words.insert(words.end(), args.begin(), args.end());
    }
    const bool emulated_run = under_emulator();
    if (emulated_run) {
        if (under_valgrind() || options.measure_memory) {
            throw std::logic_error("neither valgrind nor a measurement passes the emulator");
        }
        // With valgrind and measurement ruled out above, words holds just the program's path and
        // args when no vector was chosen.
        const std::vector<std::string> chosen = options.argv ? *options.argv : words;
        words = emulated(chosen, program, options.environment);
        executable = words.front();
    }
    // These pointers lead into the strings of words, so words must not change from here on. The
    // child uses its own copy of both after the fork. execvp needs the closing null.
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (auto &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    const bool capture_out =
        !options.stdout_path && !options.close_stdout && !options.stdout_reader_gone;
    int gone_pipe[2] = {-1, -1};
    if (options.stdout_reader_gone) {
        if (pipe2(gone_pipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        // Closed before the fork so that no process holds a read end. The program's first write
        // then raises SIGPIPE, or fails with EPIPE if it ignores that signal.
        close(gone_pipe[0]);
    }
    // A pair left at -1 marks an output that is not captured, which drain skips. O_CLOEXEC keeps
    // the original pipe ends out of the program; the copies dup2 makes do not carry the flag and
    // survive the exec.
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if ((capture_out && pipe2(out_pipe, O_CLOEXEC) != 0) ||
        (!options.close_stderr && pipe2(err_pipe, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        const int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        if (capture_out) {
            dup2(out_pipe[1], 1);
        } else if (options.stdout_reader_gone) {
            dup2(gone_pipe[1], 1);
        } else if (options.stdout_path) {
            // Indexed by output_mode, so the order here must follow the enumerators: truncate,
            // append, read_write.
            const int modes[] = {O_WRONLY | O_TRUNC, O_WRONLY | O_APPEND, O_RDWR};
            const int flags = O_CREAT | modes[static_cast<int>(options.stdout_mode)];
            const int fd = open(options.stdout_path->c_str(), flags, 0644);
            dup2(fd, 1);
        } else {
            close(1);
        }
        if (options.close_stderr) {
            close(2);
        } else if (options.stderr_to_stdout) {
            // Must come after descriptor 1 has its final target, which is what gets copied. The
            // error pipe then has no writer once the program starts, so the parent reads it as
            // empty.
            dup2(1, 2);
        } else {
            dup2(err_pipe[1], 2);
        }
        // Done after stdout_path is opened, because open takes the lowest free descriptor and
        // would land on 0.
        if (options.close_stdin) {
            close(0);
        }
        if (options.processors) {
            cpu_set_t allowed;
            cpu_set_t chosen;
            CPU_ZERO(&chosen);
            if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
                // Status 126 tells the test that the setup failed, and 127 that the exec did.
                // _exit skips the exit handlers and stdio buffers copied from the test runner.
                _exit(126);
            }
            // Takes the lowest-numbered permitted processors: with 2, 3 and 6 allowed and two
            // asked for, the set is 2 and 3.
            for (int cpu = 0, count = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (CPU_ISSET(cpu, &allowed) && count < static_cast<int>(*options.processors)) {
                    CPU_SET(cpu, &chosen);
                    ++count;
                }
            }
            if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) {
                _exit(126);
            }
        }
        if (options.stack_limit) {
            const rlimit limit{*options.stack_limit, *options.stack_limit};
            if (setrlimit(RLIMIT_STACK, &limit) != 0) {
                _exit(126);
            }
        }
        if (options.file_size_limit) {
            const rlimit limit{*options.file_size_limit, *options.file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                _exit(126);
            }
        }
        // Every signal takes its default action, whatever the test runner's.
        for (int signal = 1; signal < NSIG; ++signal) {
            // The system refuses to change the action of these two.
            if (signal != SIGKILL && signal != SIGSTOP) {
                (void)std::signal(signal, SIG_DFL);
            }
        }
        // A blocked signal stays blocked across an exec, so the mask inherited from the test
        // runner is emptied too.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // The group goes first, since after setuid the process would no longer have the right to
        // change it. The same number serves as both group and user.
        if (options.as_uid && (setgid(*options.as_uid) != 0 || setuid(*options.as_uid) != 0)) {
            _exit(126);
        }
        // putenv keeps the pointer rather than a copy, which holds here because options lives in
        // the child until the exec. Loader settings for an emulated run already went in as -E
        // arguments.
        for (const auto &setting : options.environment) {
            if (!emulated_run || !for_the_loader(setting)) {
                putenv(const_cast<char *>(setting.c_str()));
            }
        }
        if (options.own_process_group && setpgid(0, 0) != 0) {
            _exit(126);
        }
        // Last, as the calls before it may need memory of this process's own.
        if (options.address_space_limit) {
            const rlimit limit{*options.address_space_limit, *options.address_space_limit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) {
                _exit(126);
            }
        }
        // The emulator is named without its folder.
        execvp(executable.c_str(), argv.data());
        _exit(127);
    }
    // The parent must give up its copies of the write ends, or the pipes would never report their
    // end and drain would wait forever.
    if (capture_out) {
        close(out_pipe[1]);
    }
    if (options.stdout_reader_gone) {
        close(gone_pipe[1]);
    }
    if (!options.close_stderr) {
        close(err_pipe[1]);
    }
    started_program started;
    started.pid = child;
    started.out_fd = out_pipe[0];
    started.err_fd = err_pipe[0];
    started.memory_report = report;
    return started;
}

// Needs a captured standard output. A read may bring in more than size bytes, and the surplus
// stays in started.out for finish_program. Standard error is not read meanwhile.
void await_output(started_program &started, std::size_t size) {
    char chunk[4096];
    while (started.out.size() < size) {
        const ssize_t got = read(started.out_fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            throw std::runtime_error("the program's output ended early");
        }
        started.out.append(chunk, static_cast<std::size_t>(got));
    }
}

// Call this once for each started program, as it closes the descriptors and reaps the child.
// Draining comes before waiting because a program blocked on a full pipe could not end.
program_result finish_program(started_program &started) {
    program_result result;
    drain(started.out_fd, started.err_fd, result);
    result.out.insert(0, started.out);
    int wait_status = 0;
    while (waitpid(started.pid, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    // Read only after the wait, since peak_memory writes the report just before it ends.
    if (!started.memory_report.empty()) {
        result.peak_memory_kib = std::stol(read_file(started.memory_report));
        (void)std::remove(started.memory_report.c_str());
    }
    // A death by signal leaves status at -1. In a measured run peak_memory raises the program's
    // signal on itself, so it is seen here as well.
    if (WIFEXITED(wait_status)) {
        result.status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        result.signal = WTERMSIG(wait_status);
    }
    return result;
}

bool under_valgrind() {
    // Only the variable's presence counts, whatever its value.
    return std::getenv("QUARTET_VALGRIND") != nullptr;
}

bool under_emulator() {
    return !emulator_words().empty();
}

std::string program_path(const std::string &name) {
    return std::string(PROGRAM_DIR) + "/" + name;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream content;
    // An empty file sets the fail bit on content, as nothing was inserted, but str() still gives
    // an empty string.
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}
