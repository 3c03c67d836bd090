// Runs a program and prints the peak resident set of that program alone.
//   peak_rss PROGRAM [ARGS...]
// Prints "peak_rss_kib=N exit=S" on stderr (the program keeps stdout).
// Linux carries the peak of the process that calls exec into the child's
// figure, so a large parent (a Python harness) would show up in it; this
// small program forks the child itself.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: peak_rss PROGRAM [ARGS...]\n");
        return 2;
    }
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child) return 2;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::fprintf(stderr, "peak_rss_kib=%ld exit=%d\n", usage.ru_maxrss, code);
    return code;
}
