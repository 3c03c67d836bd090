/*
 * Starts a program with CreateProcessW, collects its output and error, and reports how it ended.
 * run_process gives the child the write ends of two pipes and a NUL input, closes its own copies,
 * and lets two threads run read_all while it waits for the process itself. On a timeout it ends
 * the process and cancels the pending reads. Both threads are joined before the result is
 * returned, because they write straight into its strings.
 */
#include <windows.h>

#include <cwchar>
#include <functional>
#include <map>
#include <thread>

#include "publish/platform/process.h"
#include "unique_handle.h"
#include "utf8.h"

namespace {

// Reads a pipe to its end on a thread of its own, so that a program that
// fills one pipe while the other is read never blocks.
void read_all(HANDLE pipe, std::string& sink) {
    char buffer[8192];
    DWORD count = 0;
    // ReadFile fails with a broken pipe once the last write handle is closed, which is how the
    // loop normally ends.
    while (::ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) {
        sink.append(buffer, count);
    }
}

bool make_pipe(unique_handle& read_end, unique_handle& write_end) {
    // Only the write end is inherited by the child.
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, TRUE};
    HANDLE read_handle = nullptr;
    HANDLE write_handle = nullptr;
    if (!::CreatePipe(&read_handle, &write_handle, &attributes, 0)) return false;
    read_end.reset(read_handle);
    write_end.reset(write_handle);
    // CreatePipe makes both ends inheritable, so the flag is taken off the read end here. On
    // failure the handles already belong to the callers' objects, which close them.
    return ::SetHandleInformation(read_handle, HANDLE_FLAG_INHERIT, 0) != 0;
}

// Windows compares environment names without regard to letter case.
struct case_insensitive {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                      static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
    }
};

struct free_environment {
    void operator()(LPWCH block) const { ::FreeEnvironmentStringsW(block); }
};

// This process's environment with the run's values set on top, as the
// double-NUL-terminated block CreateProcessW takes.
std::wstring environment_block(const ProcessRun& run) {
    // The ordering makes "PATH" from the run replace the value of an existing "Path", which keeps
    // its first spelling. It also gives the block the sorted order Windows expects.
    std::map<std::wstring, std::wstring, case_insensitive> values;
    const unique_any<LPWCH, free_environment> own(::GetEnvironmentStringsW());
    for (const wchar_t* entry = own.get(); entry != nullptr && *entry != L'\0';
         entry += std::wcslen(entry) + 1) {
        const std::wstring text = entry;
        // Names such as "=C:" begin with '=': look for the separator after it.
        const std::size_t equals = text.find(L'=', 1);
        if (equals != std::wstring::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : run.environment) values[to_wide(name)] = to_wide(value);
    std::wstring block;
    // Two variables come out as A=1, NUL, B=2, NUL, and the final NUL below ends the block.
    for (const auto& [name, value] : values) {
        block += name + L"=" + value;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

std::string error_text(DWORD code) {
    wchar_t* message = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to its own buffer in message, hence the
    // cast and the LocalFree. Without a text for the code, only the number is reported.
    const DWORD size = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text = size > 0 ? to_utf8(std::wstring(message, size)) : std::string();
    if (message != nullptr) ::LocalFree(message);
    // System messages end in a line break, which would split the error line before the number.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text + " (Windows error " + std::to_string(code) + ")";
}

}  // namespace

ProcessResult run_process(const ProcessRun& run) {
    ProcessResult result;
    if (run.argv.empty()) {
        result.error = "no program to run";
        return result;
    }
    unique_handle output_read, output_write, error_read, error_write;
    if (!make_pipe(output_read, output_write) || !make_pipe(error_read, error_write)) {
        result.error = "cannot make a pipe: " + error_text(::GetLastError());
        return result;
    }
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, so it is turned into null for
    // the handle's owner.
    unique_handle input(nul == INVALID_HANDLE_VALUE ? nullptr : nul);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = output_write.get();
    startup.hStdError = error_write.get();

    // With no application name CreateProcessW searches PATH for the first
    // token, and adds ".exe" to a bare name.
    std::wstring command_line = to_wide(windows_command_line(run.argv));
    std::wstring environment = environment_block(run);
    const std::wstring directory = to_wide(run.working_directory);
    PROCESS_INFORMATION info{};
    const BOOL created =
        ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                         CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(),
                         directory.empty() ? nullptr : directory.c_str(), &startup, &info);
    // Saved before the handles are closed, since those calls can overwrite the last error.
    const DWORD create_error = ::GetLastError();
    input.reset();
    // While this process held a write end, the readers would never see the end of the pipe.
    output_write.reset();
    error_write.reset();
    if (!created) {
        result.error = "cannot start " + run.argv[0] + ": " + error_text(create_error);
        return result;
    }
    result.started = true;
    const unique_handle process(info.hProcess);
    const unique_handle thread(info.hThread);

    std::thread output_reader(read_all, output_read.get(), std::ref(result.output));
    std::thread error_reader(read_all, error_read.get(), std::ref(result.error));
    // Milliseconds: 30 s becomes 30000, and zero or less waits without a bound.
    const DWORD bound =
        run.timeout_seconds > 0 ? static_cast<DWORD>(run.timeout_seconds) * 1000 : INFINITE;
    if (::WaitForSingleObject(process.get(), bound) == WAIT_TIMEOUT) {
        ::TerminateProcess(process.get(), 1);
        ::WaitForSingleObject(process.get(), INFINITE);
        result.timed_out = true;
        // A child of the program may still hold the pipes open.
        for (HANDLE pipe : {output_read.get(), error_read.get()}) ::CancelIoEx(pipe, nullptr);
    }
    output_reader.join();
    error_reader.join();
    DWORD code = 0;
    if (!result.timed_out && ::GetExitCodeProcess(process.get(), &code)) {
        // The cast brings negative codes back: 0xFFFFFFFF becomes -1.
        result.exit_code = static_cast<int>(code);
    }
    return result;
}
