/*
 * Runs programs natively and ties them to one job object, so that they and their children can be
 * counted, awaited and killed together. open_host_session makes the job, run_program puts each
 * program into it, settle_programs waits for it to empty, and HostSessionEnd kills what remains.
 * The other functions tell the caller which folders to watch and give the user's uninstall keys in
 * the text form that a Wine registry file has.
 */
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "publish/platform/process.h"
#include "publish/platform/rehearse_host.h"
#include "unique_handle.h"
#include "utf8.h"

// programs_menu stays empty when APPDATA is unset or empty, and watched_folders then leaves it
// out.
struct HostSession {
    std::string scratch;
    std::string programs_menu;  // the user's Start-menu programs folder
    unique_handle job;          // every program the rehearsal starts, and what they start
};

namespace {

using Clock = std::chrono::steady_clock;

// Registry keys need RegCloseKey; CloseHandle does not free them.
struct close_key {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using unique_key = unique_any<HKEY, close_key>;
constexpr auto poll_interval = std::chrono::milliseconds(20);

// A failed query counts as no processes, so loops waiting for zero end at once.
DWORD active_processes(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION information{};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &information,
                                   sizeof information, nullptr))
        return 0;
    return information.ActiveProcesses;
}

// TerminateJobObject does not wait for the processes to go, so this polls until the count is zero
// or 30 seconds have passed. The job itself stays usable for later programs.
void end_job(HANDLE job) {
    TerminateJobObject(job, 1);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (active_processes(job) != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(poll_interval);
}

}  // namespace

void HostSessionEnd::operator()(HostSession* session) const {
    // Done before the delete: closing the handle would kill the programs too, but without waiting
    // for them. The job is null when open_host_session failed to create it.
    if (session->job) end_job(session->job.get());
    delete session;
}

HostSessionPtr open_host_session(const std::string& scratch, const volatile std::sig_atomic_t*,
                                 std::string& error, std::vector<std::string>& notes) {
    HostSessionPtr session(new HostSession);
    session->scratch = scratch;
    session->job.reset(CreateJobObjectW(nullptr, nullptr));
    if (!session->job) {
        error = "cannot make a job object: error " + std::to_string(GetLastError());
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // If this process dies without cleaning up, the system closes its last job handle and kills
    // the programs.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(session->job.get(), JobObjectExtendedLimitInformation, &limits,
                            sizeof limits);
    // The Start menu's programs lie in %APPDATA% unless a policy moved them
    // (the shell's folder call would bring shell32 and ole32 into the tool).
    if (const wchar_t* roaming = _wgetenv(L"APPDATA"); roaming && *roaming)
        session->programs_menu = to_utf8(roaming) + "\\Microsoft\\Windows\\Start Menu\\Programs";
    notes.push_back(
        "Windows programs run natively as this user; the scratch folder, the Start menu's "
        "programs and HKCU's uninstall entries are watched for writes");
    return session;
}

char host_separator() { return '\\'; }

std::string program_path(const HostSession&, const std::string& host_path) { return host_path; }

// A failed start sets error and leaves started as it was. A timeout or early end kills the whole
// job, including programs left over from earlier calls, and sets no exit code.
ProgramRun run_program(HostSession& session, const std::string& program,
                       const std::vector<std::string>& args, int timeout_seconds,
                       const std::function<bool()>& end_early) {
    ProgramRun run;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // CreateProcessW may write into the command line, so it needs a modifiable buffer of its own.
    std::wstring wide_line = to_wide(windows_command_line(argv));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(to_wide(program).c_str(), &wide_line[0], nullptr, nullptr, FALSE,
                        CREATE_SUSPENDED, nullptr, nullptr, &startup, &process)) {
        run.error = "cannot start " + program + ": error " + std::to_string(GetLastError());
        return run;
    }
    const unique_handle process_handle(process.hProcess), thread_handle(process.hThread);
    // The process is still suspended here. Resumed earlier, it could start children before joining
    // the job, and those would escape the count and the kill.
    AssignProcessToJobObject(session.job.get(), process.hProcess);
    ResumeThread(process.hThread);
    run.started = true;
    // The wait for the process is itself the pause between rounds.
    const auto ended = [&] { return WaitForSingleObject(process.hProcess, 20) != WAIT_TIMEOUT; };
    const WaitEnd end = wait_for_end(ended, nullptr, end_early, timeout_seconds);
    run.ended_early = end == WaitEnd::ended_early;
    run.timed_out = end == WaitEnd::timed_out;
    if (run.timed_out || run.ended_early) {
        end_job(session.job.get());
        return run;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    // Codes with the top bit set turn negative: 0xC0000005 becomes -1073741819.
    run.exit_code = static_cast<int>(code);
    return run;
}

// Waits for children that outlive the program run_program started. True means the job emptied by
// itself in time, false that end_job had to kill the rest.
bool settle_programs(HostSession& session, int seconds) {
    const auto ended = [&] { return active_processes(session.job.get()) == 0; };
    const auto wait_a_moment = [] { std::this_thread::sleep_for(poll_interval); };
    if (wait_for_end(ended, wait_a_moment, nullptr, seconds) == WaitEnd::ended) return true;
    end_job(session.job.get());
    return false;
}

std::vector<std::string> watched_folders(const HostSession& session) {
    std::vector<std::string> folders{session.scratch};
    if (!session.programs_menu.empty()) folders.push_back(session.programs_menu);
    return folders;
}

std::vector<std::string> allowed_folders(const HostSession&) { return {}; }

std::string user_registry_text(const HostSession&) {
    // The uninstall entries of this user, one "[key]" line each, as Wine's
    // user.reg spells keys (backslashes doubled).
    const wchar_t uninstall[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    unique_key key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, uninstall, 0, KEY_ENUMERATE_SUB_KEYS, key.put()) !=
        ERROR_SUCCESS)
        return "";
    std::string text;
    wchar_t name[256];
    for (DWORD index = 0;; ++index) {
        // Must be reset each round, because the call replaces the buffer size with the length of
        // the name. Key names have at most 255 characters, so 256 leaves room for the terminator.
        DWORD length = 256;
        if (RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        // Only the fixed part needs doubled backslashes, as a registry key's own name cannot
        // contain one.
        text += "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\" +
                to_utf8(std::wstring(name, length)) + "]\n";
    }
    return text;
}
