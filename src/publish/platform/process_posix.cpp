/*
 * Starts a program, collects what it writes to its output and error, and reports how it ended.
 * run_process makes two pipes, gives their write ends to the child through posix_spawnp, and drain
 * then reads both in one poll loop until they close or the time is up. The child is waited for
 * only after that, killed first on a timeout. What fails before the start is told in result.error.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "publish/platform/process.h"

extern char** environ;

namespace {

// A file descriptor closed when it goes out of scope.
struct unique_fd {
    int fd = -1;
    unique_fd() = default;
    explicit unique_fd(int value) : fd(value) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }
    // Setting -1 after the close keeps the destructor from closing the number again, when it may
    // already belong to another file.
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct spawn_actions {
    posix_spawn_file_actions_t actions;
    spawn_actions() { posix_spawn_file_actions_init(&actions); }
    ~spawn_actions() { posix_spawn_file_actions_destroy(&actions); }
    spawn_actions(const spawn_actions&) = delete;
    spawn_actions& operator=(const spawn_actions&) = delete;
};

// Assigns the descriptors without closing old ones, so both ends must come in empty. Close-on-exec
// keeps the child from inheriting the originals.
bool make_pipe(unique_fd& read_end, unique_fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.fd = fds[0];
    write_end.fd = fds[1];
    return true;
}

// This process's environment with the run's values set on top.
std::vector<std::string> environment_of(const ProcessRun& run) {
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::size_t equals = text.find('=');
        // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
        if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : run.environment) values[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : values) entries.push_back(name + "=" + value);
    return entries;
}

// Reads both pipes until they close or the deadline passes; false on timeout.
bool drain(int output_fd, int error_fd, ProcessResult& result, int timeout_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    pollfd fds[2] = {{output_fd, POLLIN, 0}, {error_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.output, &result.error};
    int open_count = 2;
    while (open_count > 0) {
        int wait_ms = -1;
        if (timeout_seconds > 0) {
            // Worked out anew each round, so data or signals never extend the bound: with 5 s
            // allowed and 1.2 s gone, poll gets at most 3800 ms. Zero or less means no bound, and
            // poll waits with -1.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            wait_ms = static_cast<int>(left.count());
        }
        const int ready = ::poll(fds, 2, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return true;
        if (ready == 0) return false;
        for (int i = 0; i < 2; ++i) {
            // A pipe without events is skipped, since reading it would block while the other one
            // fills. A hang-up also sets revents, and the read then returns 0 for the end.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[8192];
            const ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                fds[i].fd = -1;  // closed: poll ignores negative descriptors
                --open_count;
            }
        }
    }
    return true;
}

}  // namespace

ProcessResult run_process(const ProcessRun& run) {
    ProcessResult result;
    if (run.argv.empty()) {
        result.error = "no program to run";
        return result;
    }
    unique_fd output_read, output_write, error_read, error_write;
    if (!make_pipe(output_read, output_write) || !make_pipe(error_read, error_write)) {
        result.error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return result;
    }

    spawn_actions actions;
    posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 lack close-on-exec, so 1 and 2 stay open in the program while the
    // pipe's own descriptors close.
    posix_spawn_file_actions_adddup2(&actions.actions, output_write.fd, 1);
    posix_spawn_file_actions_adddup2(&actions.actions, error_write.fd, 2);
    if (!run.working_directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions.actions, run.working_directory.c_str());
    }

    std::vector<char*> argv;
    for (const std::string& argument : run.argv)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Must outlive the spawn call: envp only points into these strings.
    std::vector<std::string> environment = environment_of(run);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // posix_spawnp searches PATH for a bare name, as a shell would.
    pid_t pid = 0;
    const int spawned =
        ::posix_spawnp(&pid, argv[0], &actions.actions, nullptr, argv.data(), envp.data());
    // The parent's write ends must close before drain, or the pipes would never reach their end.
    output_write.reset();
    error_write.reset();
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (spawned != 0) {
        result.error = "cannot start " + run.argv[0] + ": " + std::strerror(spawned);
        return result;
    }
    result.started = true;

    if (!drain(output_read.fd, error_read.fd, result, run.timeout_seconds)) {
        ::kill(pid, SIGKILL);
        result.timed_out = true;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal or by the timeout has no exit code of its own, so the field
    // keeps its initial value.
    if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}
