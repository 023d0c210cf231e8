/* peak_memory REPORT PROGRAM [ARG...]: runs PROGRAM and writes the most memory
 * it held at once (its peak resident size, in KiB) to the file REPORT, then
 * ends as PROGRAM did. A fresh, small process in between keeps the figure to
 * PROGRAM's own: the peak that the kernel keeps for a process includes what
 * it held before it started PROGRAM, such as a whole test runner's memory. */
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        (void)fputs("Usage: peak_memory REPORT PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    const pid_t child = fork();
    if (child < 0) {
        perror("peak_memory: fork");
        return 2;
    }
    if (child == 0) {
        execv(argv[2], argv + 2);
        perror("peak_memory: exec");
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) != child) {
        perror("peak_memory: wait");
        return 2;
    }
    FILE *report = fopen(argv[1], "w");
    if (report == NULL || fprintf(report, "%ld\n", usage.ru_maxrss) < 0 || fclose(report) != 0) {
        perror("peak_memory: report");
        return 2;
    }
    if (WIFSIGNALED(status)) {
        (void)signal(WTERMSIG(status), SIG_DFL);
        (void)raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
