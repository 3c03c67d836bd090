#pragma once

// Running another program from the publisher's tool (makensis, the updater
// under Wine) and collecting what it prints. One function per platform, in
// process_posix.cpp and process_win.cpp; strings are UTF-8 on both.

#include <string>
#include <utility>
#include <vector>

struct ProcessRun {
    // argv[0] is the program: a path, or a bare name looked up on PATH.
    std::vector<std::string> argv;
    // Set (or replaced) on top of this process's own environment.
    std::vector<std::pair<std::string, std::string>> environment;
    std::string working_directory;  // empty: this process's own
    int timeout_seconds = 0;        // 0: no bound; otherwise killed when it runs longer
};

struct ProcessResult {
    bool started = false;    // false: the program could not be started (error says why)
    bool timed_out = false;  // killed after timeout_seconds
    int exit_code = -1;      // when it ended on its own; -1 after a signal or a timeout
    std::string output;      // its standard output
    std::string error;       // its standard error, or why it could not be started
};

// Runs the program to its end (or the timeout) with its standard input
// empty and both output streams captured.
[[nodiscard]] ProcessResult run_process(const ProcessRun& run);

// The command line Windows programs split back into argv (the C runtime's
// rules: blanks and quotes quoted, backslashes doubled only before a quote).
std::string windows_command_line(const std::vector<std::string>& argv);
