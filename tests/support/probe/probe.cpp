// probe: a small Windows program that tests start to see how it was started.
//
// It is a GUI-subsystem program (no console), so it behaves the same when
// started by CreateProcessAsUserW, by a test or by an installer run. Copy it
// to a name of your own (e.g. C:\x\app.exe); its companion files are named
// after its own path with ".exe" replaced (any path: it uses the wide calls):
//
//   C:\x\app.log       each start appends one line: GetCommandLineW() exactly,
//                      in UTF-8, then "\r\n", written with one WriteFile on a
//                      handle opened with FILE_APPEND_DATA, so concurrent
//                      starts never interleave.
//   C:\x\app.args      if present, each start also appends one line of JSON:
//                      {"acp": GetACP(), "version": "6.1" (RtlGetVersion),
//                       "crt": [the C runtime's wide argv],
//                       "shell": [CommandLineToArgvW of the command line]},
//                      the arguments after the program's own name, in UTF-8.
//   C:\x\app.exitcode  if present, the exit code: a decimal number (a leading
//                      '-' allowed) or 0x-prefixed hex, e.g. 3 or 0xFFFFFFFF.
//                      Without it the exit code is 0.
//   C:\x\app.hold      if present, the probe waits until it is removed (at
//                      most 60 s) before exiting, so a test can tell waiting
//                      from not waiting without sleeping.
//   C:\x\app.open      if present, its first line (UTF-8) names a file the
//                      probe opens without delete sharing and keeps open until
//                      it exits (to hold a file "in use by another process").
//
// Order of one start: open the .open file's target, append the .args line,
// append the log line, wait while .hold exists, exit with the .exitcode code.
// A test that sees the log line therefore knows the target is already open
// and the .args line written.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "utf8.h"

namespace {

// The probe's own path without its ".exe" (any case).
std::wstring own_base() {
    wchar_t buffer[MAX_PATH * 4];
    const DWORD size = GetModuleFileNameW(nullptr, buffer, MAX_PATH * 4);
    std::wstring path(buffer, size);
    if (path.size() >= 4 && lstrcmpiW(path.c_str() + path.size() - 4, L".exe") == 0)
        path.resize(path.size() - 4);
    return path;
}

bool exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The whole content of a small file; empty when it cannot be read.
std::string read_small_file(const std::wstring& path) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    char buffer[1024];
    DWORD read = 0;
    const BOOL ok = ReadFile(file, buffer, sizeof buffer, &read, nullptr);
    CloseHandle(file);
    return ok ? std::string(buffer, read) : std::string();
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

DWORD parse_exit_code(const std::string& text) {
    const char* begin = text.c_str();
    while (*begin == ' ' || *begin == '\t') ++begin;
    if (begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X'))
        return static_cast<DWORD>(std::strtoul(begin + 2, nullptr, 16));
    if (begin[0] == '-') return static_cast<DWORD>(std::strtol(begin, nullptr, 10));
    return static_cast<DWORD>(std::strtoul(begin, nullptr, 10));
}

void append_line(const std::wstring& path, const std::string& line) {
    const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const std::string bytes = line + "\r\n";
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

std::string json_string(const std::wstring& text) {
    std::string quoted = "\"";
    for (const char c : to_utf8(text)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// Arguments 1.. as a JSON array.
std::string json_array(int count, const wchar_t* const* arguments) {
    std::string array = "[";
    for (int i = 1; i < count; ++i) array += (i > 1 ? ", " : "") + json_string(arguments[i]);
    return array + "]";
}

// The system version, as RtlGetVersion reports it ("" when it cannot).
std::string system_version() {
    using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    const auto get = reinterpret_cast<GetVersion>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (!get || get(&version) != 0) return "";
    return std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion);
}

// The .args line. shell32 is loaded only here, so that plain starts stay as
// quick as before.
std::string arguments_line(int argc, const wchar_t* const* argv) {
    std::string shell = "null";
    using Split = LPWSTR*(WINAPI*)(LPCWSTR, int*);
    if (const HMODULE shell32 = LoadLibraryW(L"shell32.dll")) {
        const auto split = reinterpret_cast<Split>(
            reinterpret_cast<void (*)()>(GetProcAddress(shell32, "CommandLineToArgvW")));
        int count = 0;
        if (LPWSTR* parsed = split ? split(GetCommandLineW(), &count) : nullptr) {
            shell = json_array(count, parsed);
            LocalFree(parsed);
        }
    }
    return "{\"acp\": " + std::to_string(GetACP()) + ", \"version\": \"" + system_version() +
           "\", \"crt\": " + json_array(argc, argv) + ", \"shell\": " + shell + "}";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring base = own_base();

    HANDLE held = INVALID_HANDLE_VALUE;
    if (exists(base + L".open")) {
        const std::wstring target = to_wide(first_line(read_small_file(base + L".open")));
        held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    // The .args line first: a test that sees the log line finds it there.
    if (exists(base + L".args")) append_line(base + L".args", arguments_line(argc, argv));
    append_line(base + L".log", to_utf8(GetCommandLineW()));

    const std::wstring hold = base + L".hold";
    for (int waited_ms = 0; exists(hold) && waited_ms < 60000; waited_ms += 10) Sleep(10);

    DWORD exit_code = 0;
    if (exists(base + L".exitcode"))
        exit_code = parse_exit_code(read_small_file(base + L".exitcode"));
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    ExitProcess(exit_code);
}
