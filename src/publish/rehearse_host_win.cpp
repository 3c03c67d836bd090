#include <windows.h>

#include <chrono>
#include <thread>

#include "publish/process.h"
#include "publish/rehearse_host.h"
#include "unique_handle.h"
#include "utf8.h"

struct HostSession {
    std::string scratch;
    unique_handle job;  // every program the rehearsal starts, and what they start
};

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto poll_interval = std::chrono::milliseconds(20);

DWORD active_processes(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION information{};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &information,
                                   sizeof information, nullptr))
        return 0;
    return information.ActiveProcesses;
}

void end_job(HANDLE job) {
    TerminateJobObject(job, 1);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (active_processes(job) != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(poll_interval);
}

}  // namespace

void HostSessionEnd::operator()(HostSession* session) const {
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
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(session->job.get(), JobObjectExtendedLimitInformation, &limits,
                            sizeof limits);
    notes.push_back(
        "Windows programs run natively; only the scratch folder is watched for "
        "writes (the Start menu and HKCU belong to this user)");
    return session;
}

char host_separator() { return '\\'; }

std::string program_path(const HostSession&, const std::string& host_path) { return host_path; }

ProgramRun run_program(HostSession& session, const std::string& program,
                       const std::vector<std::string>& args, int timeout_seconds,
                       const std::function<bool()>& end_early) {
    ProgramRun run;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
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
    AssignProcessToJobObject(session.job.get(), process.hProcess);
    ResumeThread(process.hThread);
    run.started = true;
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    while (WaitForSingleObject(process.hProcess, 20) == WAIT_TIMEOUT) {
        if (end_early && end_early()) {
            run.ended_early = true;
            break;
        }
        if (Clock::now() >= deadline) {
            run.timed_out = true;
            break;
        }
    }
    if (run.timed_out || run.ended_early) {
        end_job(session.job.get());
        return run;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    run.exit_code = static_cast<int>(code);
    return run;
}

bool settle_programs(HostSession& session, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (active_processes(session.job.get()) != 0) {
        if (Clock::now() >= deadline) {
            end_job(session.job.get());
            return false;
        }
        std::this_thread::sleep_for(poll_interval);
    }
    return true;
}

std::vector<std::string> watched_folders(const HostSession& session) { return {session.scratch}; }

std::vector<std::string> allowed_folders(const HostSession&) { return {}; }

std::string user_registry_text(const HostSession&) { return ""; }
