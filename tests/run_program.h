// Runs a built program as a user would, and captures what it leaves behind.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct program_result {
    std::string out;
    std::string err;
    int status = -1;           // exit status, or -1 when the process was killed
    int signal = 0;            // the signal that killed it, if any
    long peak_memory_kib = -1; // its peak resident size, when measure_memory was set
};

// How stdout_path is opened, as the shell's >, >> and 1<> open it.
enum class output_mode { truncate, append, read_write };

struct run_options {
    // Where standard output goes instead of a pipe that is read back, such as
    // "/dev/full"; standard output is closed when close_stdout is set.
    std::optional<std::string> stdout_path;
    output_mode stdout_mode = output_mode::truncate;
    bool close_stdout = false;
    // Standard input is /dev/null, and standard error a pipe read back, unless
    // these close them.
    bool close_stdin = false;
    bool close_stderr = false;
    // Standard error goes where standard output goes, as with 2>&1.
    bool stderr_to_stdout = false;
    // The soft and hard limit on the size of the files it writes, in bytes.
    std::optional<unsigned long long> file_size_limit;
    // The soft and hard limit on its address space, in bytes.
    std::optional<unsigned long long> address_space_limit;
    // The soft and hard limit on its stack, and so its threads' stacks, in bytes.
    std::optional<unsigned long long> stack_limit;
    // Runs it on only this many of the processors the test may use.
    std::optional<unsigned> processors;
    // Standard output is a pipe whose reader has gone away.
    bool stdout_reader_gone = false;
    // The argument vector exactly as passed, argv[0] included; when absent,
    // argv[0] is the program's path.
    std::optional<std::vector<std::string>> argv;
    // Runs the program in a process group of its own, which is not orphaned
    // (its parent, the test, is in another group of the same session), so
    // that the kernel does not discard a SIGTSTP sent to it.
    bool own_process_group = false;
    // Runs the program under another user (needs root).
    std::optional<unsigned> as_uid;
    // Measures the program's peak memory (not under valgrind).
    bool measure_memory = false;
    // Added to the program's environment, as NAME=value.
    std::vector<std::string> environment;
};

// Runs program with args (after argv[0]). When QUARTET_VALGRIND is set in the
// environment, the program runs under valgrind memcheck, and any error it finds
// (a leak included) shows on standard error and as status 99.

program_result run_program(const std::string &program, const std::vector<std::string> &args,
                           const run_options &options = {});

// A program started and not yet waited for, so that a test can act while it
// runs: a program writing to a pipe that nobody reads waits in its write.
struct started_program {
    pid_t pid = -1;
    int out_fd = -1; // the read end of its standard output, when captured
    int err_fd = -1;
    std::string out; // what was read of its standard output so far
    std::string memory_report;
};

started_program start_program(const std::string &program, const std::vector<std::string> &args,
                              const run_options &options = {});

// Reads the program's standard output until at least size bytes of it are in.
void await_output(started_program &started, std::size_t size);

// Reads the rest of its output, and waits for it to end.
program_result finish_program(started_program &started);

// True when programs run under valgrind, which cannot pass a chosen argv[0].
bool under_valgrind();

// True when the programs are built for another machine and run under its
// emulator (qemu-user), which cannot start one without argv[0] and whose own
// memory would count in a measurement.
bool under_emulator();

// A built program's path, from the directory the build put it in.
std::string program_path(const std::string &name);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
