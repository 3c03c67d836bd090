/*
 * Runs Windows programs under Wine in a prefix made for one session. open_host_session finds
 * Wine's tools, settles on a display (starting Xvfb when none is given) and has wineboot make the
 * prefix; run_program and settle_programs then work in it, and HostSessionEnd takes it all down.
 * Processes are started through spawn, which gives them the session's environment and log, and are
 * held in a Child that kills and reaps them. Wine's programs can outlive the process that started
 * them, so ending a session's programs goes through wineserver, not through the Child alone.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "publish/platform/file_io.h"
#include "publish/platform/rehearse_host.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// A program's end is noticed up to about this much late.
constexpr auto poll_interval = std::chrono::milliseconds(20);
void wait_a_moment() { std::this_thread::sleep_for(poll_interval); }
constexpr int prefix_seconds = 300;  // a new prefix takes about 20 s
// Bounds each wineserver call by itself, so end_everything, which makes two, can take twice as
// long.
constexpr int server_seconds = 60;

// A file descriptor of ours.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value = -1) : fd(value) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// Gives the full path because spawn uses posix_spawn, which does not search PATH. An empty entry
// means the current folder: "/usr/bin::/bin" tries /usr/bin, then ".", then /bin. Returns an empty
// string when nothing is found.
std::string program_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The test includes size() so that a trailing ':' still gives its last, empty entry.
    while (start <= folders.size()) {
        const std::size_t end = folders.find(':', start);
        std::string folder = folders.substr(start, end == std::string::npos ? end : end - start);
        if (folder.empty()) folder = ".";
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return "";
}

// A child process of ours; waited for (and killed when still running) at
// the end of its life.
struct Child {
    pid_t pid = -1;
    // Set once waitpid has collected the child. From then on status is valid and pid must not be
    // signalled, since the system may give the number to another process.
    bool reaped = false;
    int status = 0;
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
    // Does not block: WNOHANG makes waitpid return 0 while the child runs. Call it only after a
    // successful spawn, because a pid of -1 would make waitpid collect any child of this process.
    bool ended() {
        if (reaped) return true;
        if (::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
        return reaped;
    }
    // Kills only this one process, not what it started. The wait cannot hang on a program that
    // ignores signals, as SIGKILL cannot be ignored. Does nothing when the child never started or
    // was already collected.
    void end() {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            reaped = true;
        }
    }
};

}  // namespace

struct HostSession {
    // display is in X's form, such as ":99"; prefix and log lie inside scratch.
    std::string scratch, prefix, display, log;
    std::string wine, wineserver, wineboot;
    // Borrowed and may be null. It is read by the waits made while the session is being opened,
    // not by the cleanup.
    const volatile std::sig_atomic_t* stop = nullptr;
    // Keeps pid -1 when the session uses a display it was given, so ending it then does nothing.
    Child xvfb;
};

namespace {

std::vector<std::string> session_environment(const HostSession& session) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        // The inherited values are left out so that each name appears once, with the session's
        // value. The '=' belongs to the match, so a longer name such as DISPLAY_SIZE is kept. The
        // goto leaves both the inner loop and the append, which a continue here could not.
        for (const char* replaced :
             {"WINEPREFIX=", "DISPLAY=", "WINEDEBUG=", "WINEDLLOVERRIDES=", "TMPDIR="})
            if (variable.rfind(replaced, 0) == 0) goto skip;
        variables.push_back(variable);
    skip:;
    }
    variables.push_back("WINEPREFIX=" + session.prefix);
    // Wine's server keeps its socket folder in TMPDIR: inside the scratch
    // folder it goes with it.
    variables.push_back("TMPDIR=" + session.scratch + "/tmp");
    // Still empty while Xvfb itself is being started, because the display number is known only
    // afterwards.
    variables.push_back("DISPLAY=" + session.display);
    variables.push_back("WINEDEBUG=-all");
    // No Mono or Gecko installer dialogs while the prefix is made.
    variables.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");
    return variables;
}

// Starts argv with its output going to the session's log; extra_fd, when
// not -1, becomes the child's descriptor 3.
[[nodiscard]] bool spawn(const HostSession& session, const std::vector<std::string>& argv,
                         Child& child, int extra_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending lets the session's programs share one log without overwriting each other's lines.
    posix_spawn_file_actions_addopen(&actions, 1, session.log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order added, so descriptor 1 is already the log when it is copied to
    // 2.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The copy at 3 survives the exec, while the original, opened close-on-exec, does not.
    if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
    // Its own process group, so that a Ctrl-C of ours reaches it only through us.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<char*> arguments;
    for (const std::string& arg : argv) arguments.push_back(const_cast<char*>(arg.c_str()));
    arguments.push_back(nullptr);
    // Has to live until posix_spawn returns, since environment holds pointers into these strings.
    std::vector<std::string> variables = session_environment(session);
    std::vector<char*> environment;
    for (std::string& variable : variables) environment.push_back(&variable[0]);
    environment.push_back(nullptr);
    const int result = posix_spawn(&child.pid, argv[0].c_str(), &actions, &attributes,
                                   arguments.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The pid is not specified after a failed spawn; -1 keeps Child from killing or waiting for
    // some other process.
    if (result != 0) child.pid = -1;
    return result == 0;
}

// Runs argv to its end, at most seconds; false when it could not start or
// did not end in time (then it is killed). An interruptible run also ends
// once the session's stop flag is set.
bool run_bounded(const HostSession& session, const std::vector<std::string>& argv, int seconds,
                 bool interruptible = false) {
    // On a timeout or a stop the function simply returns, and this object's destructor kills and
    // reaps the process. The exit code is not looked at, so true means only that it ended.
    Child child;
    if (!spawn(session, argv, child)) return false;
    const auto stopped = [&] { return interruptible && session.stop && *session.stop; };
    return wait_for_end([&] { return child.ended(); }, wait_a_moment, stopped, seconds) ==
           WaitEnd::ended;
}

// The first call tells the prefix's server to kill its programs, the second waits until the server
// is gone. WINEPREFIX limits both to this session. They are not interruptible, so a Ctrl-C cannot
// cut the cleanup short, and their results are ignored because there is nothing further to try.
void end_everything(const HostSession& session) {
    (void)run_bounded(session, {session.wineserver, "-k"}, server_seconds);
    (void)run_bounded(session, {session.wineserver, "-w"}, server_seconds);
}

bool start_xvfb(HostSession& session, std::string& error) {
    const std::string xvfb = program_on_path("Xvfb");
    if (xvfb.empty()) {
        error =
            "DISPLAY is not set and Xvfb is not installed: the updater's window needs a "
            "display (install xvfb, or run with DISPLAY set)";
        return false;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        error = "cannot make a pipe for Xvfb";
        return false;
    }
    const Descriptor reading(ends[0]);
    Descriptor writing(ends[1]);
    // With -displayfd Xvfb picks a free display number itself and writes it, followed by a
    // newline, to descriptor 3 once it is ready.
    if (!spawn(session,
               {xvfb, "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
               session.xvfb, writing.fd)) {
        error = "cannot start " + xvfb;
        return false;
    }
    // Only Xvfb holds the writing end now, so its end shows as end of file.
    ::close(writing.fd);
    writing.fd = -1;
    std::string number;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // The number may arrive in pieces, so reading goes on until the newline. Polling in steps of
    // 100 ms lets the stop flag and the deadline be checked even while Xvfb stays silent.
    while (number.find('\n') == std::string::npos && Clock::now() < deadline &&
           !(session.stop && *session.stop)) {
        pollfd watched{reading.fd, POLLIN, 0};
        if (::poll(&watched, 1, 100) <= 0) continue;
        char buffer[32];
        const ssize_t count = ::read(reading.fd, buffer, sizeof buffer);
        // End of file before the newline means that Xvfb ended without giving a display.
        if (count <= 0) break;
        number.append(buffer, static_cast<std::size_t>(count));
    }
    if (number.find('\n') == std::string::npos) {
        error = "Xvfb did not start a display within 30 s";
        return false;
    }
    // "99\n" becomes ":99".
    session.display = ":" + number.substr(0, number.find('\n'));
    return true;
}

}  // namespace

void HostSessionEnd::operator()(HostSession* session) const {
    // Wine's programs end first, while their display and prefix still exist; otherwise they could
    // go on writing into the folder being removed. An empty wineserver means Wine was not found,
    // so there is nothing to end.
    if (!session->wineserver.empty() && path_exists(session->prefix)) end_everything(*session);
    session->xvfb.end();
    std::error_code ignored;
    // The error_code form does not throw for a file that cannot be removed, so the session is
    // still deleted.
    std::filesystem::remove_all(session->prefix, ignored);
    delete session;
}

HostSessionPtr open_host_session(const std::string& scratch, const volatile std::sig_atomic_t* stop,
                                 std::string& error, std::vector<std::string>& notes) {
    // From here on every early return runs HostSessionEnd, which also ends a half-started Xvfb and
    // removes a half-made prefix.
    HostSessionPtr session(new HostSession);
    session->stop = stop;
    session->scratch = scratch;
    session->prefix = scratch + "/wineprefix";
    session->log = scratch + "/wine.log";
    std::error_code ignored;
    // Has to exist before the first spawn, because TMPDIR names it. A folder that is already there
    // is no error.
    std::filesystem::create_directory(scratch + "/tmp", ignored);
    session->wine = program_on_path("wine");
    session->wineserver = program_on_path("wineserver");
    session->wineboot = program_on_path("wineboot");
    if (session->wine.empty() || session->wineserver.empty() || session->wineboot.empty()) {
        // One of the other tools may be missing while wineserver was found; clearing it tells
        // HostSessionEnd to run no Wine command.
        session->wineserver.clear();
        error =
            "Wine is not installed (wine, wineserver and wineboot on PATH): on Linux the "
            "updater runs under Wine (Debian: apt-get install wine wine32)";
        return nullptr;
    }
    const char* display = std::getenv("DISPLAY");
    // A DISPLAY that is set but empty counts as none.
    if (display && *display) {
        session->display = display;
        notes.push_back("the updater's window shows on the display " + session->display);
    } else {
        if (!start_xvfb(*session, error)) return nullptr;
        notes.push_back("the updater's window shows on an Xvfb display of its own (" +
                        session->display + ")");
    }
    // wineboot can return while the server is still at work, so the second call waits for the
    // server to finish. As run_bounded ignores exit codes, the drive_c folder is the proof that
    // the prefix was made.
    if (!run_bounded(*session, {session->wineboot, "-i"}, prefix_seconds, true) ||
        !run_bounded(*session, {session->wineserver, "-w"}, server_seconds, true) ||
        !path_exists(session->prefix + "/drive_c")) {
        // The log goes with the scratch folder: its last line is kept here.
        std::string log;
        (void)read_whole_file(session->log, log);
        while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) log.pop_back();
        const std::size_t last = log.rfind('\n');
        // With trailing line breaks gone, "first\nlast\n" yields "last"; a log of one line is
        // taken whole.
        std::string said = last == std::string::npos ? log : log.substr(last + 1);
        // Control characters would spoil a one-line message. The unsigned cast keeps UTF-8 bytes,
        // which can be negative as char, from being taken for them.
        for (char& c : said)
            if (static_cast<unsigned char>(c) < 0x20) c = ' ';
        error = "Wine could not make a prefix in " + session->prefix +
                (said.empty() ? std::string() : ": " + said);
        return nullptr;
    }
    notes.push_back("Windows programs run under Wine in a prefix of their own, removed at the end");
    return session;
}

char host_separator() { return '/'; }

std::string program_path(const HostSession& session, const std::string& host_path) {
    // The prefix's C: drive as Windows programs see it, the rest through Z:.
    const std::string drive_c = session.prefix + "/drive_c";
    std::string path = "Z:", rest = host_path;
    // The character after the match must be '/' or the end, so that a neighbour such as drive_c2
    // is not taken for drive C:. With the prefix /s/wineprefix, /s/wineprefix/drive_c/app/a.exe
    // becomes C:\app\a.exe, and /s/new.zip becomes Z:\s\new.zip.
    if (host_path.compare(0, drive_c.size(), drive_c) == 0 &&
        (host_path.size() == drive_c.size() || host_path[drive_c.size()] == '/')) {
        path = "C:";
        rest = host_path.substr(drive_c.size());
    }
    for (char c : rest) path += c == '/' ? '\\' : c;
    return path;
}

ProgramRun run_program(HostSession& session, const std::string& program,
                       const std::vector<std::string>& args, int timeout_seconds,
                       const std::function<bool()>& end_early) {
    ProgramRun run;
    std::vector<std::string> argv{session.wine, program};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child;
    if (!spawn(session, argv, child)) {
        run.error = "cannot start " + session.wine + ": " + std::strerror(errno);
        return run;
    }
    run.started = true;
    const WaitEnd end =
        wait_for_end([&] { return child.ended(); }, wait_a_moment, end_early, timeout_seconds);
    run.ended_early = end == WaitEnd::ended_early;
    run.timed_out = end == WaitEnd::timed_out;
    // Killing the wine process leaves running what the program started, so the whole prefix is
    // ended as well. exit_code stays 0 here, so callers must look at the two flags before it.
    if (run.timed_out || run.ended_early) {
        child.end();
        end_everything(session);
        return run;
    }
    // An end by a signal is treated like 255 and so reported as -1; a code of 3 stays 3.
    const int code = WIFEXITED(child.status) ? WEXITSTATUS(child.status) : 255;
    run.exit_code = code == 255 ? -1 : code;
    return run;
}

// The prefix's server exits after its last program has, so waiting for it covers programs this
// process never started itself. When the bound passes, those left are killed and the answer is
// false.
bool settle_programs(HostSession& session, int seconds) {
    if (run_bounded(session, {session.wineserver, "-w"}, seconds)) return true;
    end_everything(session);
    return false;
}

std::vector<std::string> watched_folders(const HostSession& session) {
    // The prefix (its C: drive) lies inside the scratch folder.
    return {session.scratch};
}

std::vector<std::string> allowed_folders(const HostSession& session) {
    // Wine's temporary folders (%TEMP%), and what is Wine's own: the
    // registry files and the drive links.
    std::vector<std::string> allowed{session.prefix + "/drive_c/windows/temp", session.log,
                                     session.prefix + "/dosdevices", session.scratch + "/tmp"};
    for (const char* file : {"/user.reg", "/system.reg", "/userdef.reg", "/.update-timestamp"})
        allowed.push_back(session.prefix + file);
    std::error_code ignored;
    // When the users folder cannot be read, the error_code form gives an empty range, and only the
    // fixed entries are returned.
    for (const auto& user :
         std::filesystem::directory_iterator(session.prefix + "/drive_c/users", ignored)) {
        allowed.push_back(user.path().string() + "/Temp");
        allowed.push_back(user.path().string() + "/AppData/Local/Temp");
        // Where the application, started at Low integrity, keeps its data.
        allowed.push_back(user.path().string() + "/AppData/LocalLow");
    }
    return allowed;
}

// wineserver writes its registry to this file when it exits, so call this after settle_programs
// for current values. A file that cannot be read gives the same empty text as an empty one.
std::string user_registry_text(const HostSession& session) {
    std::string text;
    if (!read_whole_file(session.prefix + "/user.reg", text)) return "";
    return text;
}
