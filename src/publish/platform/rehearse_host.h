#pragma once

// Where the rehearsal runs Windows programs: on Linux under Wine, in a prefix
// of its own inside the scratch folder and on a display (the one given, or an
// Xvfb of its own); on Windows natively, inside a job object. The platform
// parts are rehearse_host_posix.cpp and rehearse_host_win.cpp.

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct HostSession;
struct HostSessionEnd {
    void operator()(HostSession* session) const;  // ends its programs, removes the prefix
};
using HostSessionPtr = std::unique_ptr<HostSession, HostSessionEnd>;

// A session inside the scratch folder, or null with error saying plainly
// what is missing. notes gets what a reader should know (the display used).
// Its own waits (making the prefix) end early once *stop is set (Ctrl-C).
HostSessionPtr open_host_session(const std::string& scratch, const volatile std::sig_atomic_t* stop,
                                 std::string& error, std::vector<std::string>& notes);

// The host's separator for paths built from settings values.
char host_separator();

// How the Windows programs spell a host path.
std::string program_path(const HostSession& session, const std::string& host_path);

struct ProgramRun {
    bool started = false;
    bool timed_out = false;    // still running at the bound: ended with everything it started
    bool ended_early = false;  // end_early said so: ended with everything it started
    int exit_code = 0;         // -1 as Windows' -1 (Wine hands on its low 8 bits)
    std::string error;         // why it could not be started
};

// Runs program (a host path) with args and waits for it, at most
// timeout_seconds; end_early is asked every few milliseconds.
ProgramRun run_program(HostSession& session, const std::string& program,
                       const std::vector<std::string>& args, int timeout_seconds,
                       const std::function<bool()>& end_early);

// Waits at most seconds for every program of the session to end (the
// application the updater started, an installer's child), then ends those
// left. True when all ended on their own.
bool settle_programs(HostSession& session, int seconds);

// Folders outside the scratch root whose writes the rehearsal looks for, and
// the folders inside them that programs may write (the temporary folder).
std::vector<std::string> watched_folders(const HostSession& session);
std::vector<std::string> allowed_folders(const HostSession& session);

// The current user's registry as text (Wine's user.reg once the session's
// programs ended), empty where it is not read.
std::string user_registry_text(const HostSession& session);

// --- shared by the platform parts ---------------------------------------------

enum class WaitEnd { ended, ended_early, timed_out };

// Asks ended until it says so, and in between end_early (when given) and the
// clock, pausing (when given) after each round: the platform part passes its
// own "has it ended" (which may itself wait a little) and pause.
[[nodiscard]] WaitEnd wait_for_end(const std::function<bool()>& ended,
                                   const std::function<void()>& pause,
                                   const std::function<bool()>& end_early, int seconds);
