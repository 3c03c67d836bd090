// probe: a small Windows program that tests start to see how it was started.
//
// It is a GUI-subsystem program (no console), so it behaves the same when
// started by CreateProcessAsUserA, by a test or by an installer run. Copy it
// to a name of your own (e.g. C:\x\app.exe); its companion files are named
// after its own path with ".exe" replaced:
//
//   C:\x\app.log       each start appends one line: GetCommandLineA() exactly,
//                      then "\r\n", written with one WriteFile on a handle
//                      opened with FILE_APPEND_DATA, so concurrent starts
//                      never interleave.
//   C:\x\app.exitcode  if present, the exit code: a decimal number (a leading
//                      '-' allowed) or 0x-prefixed hex, e.g. 3 or 0xFFFFFFFF.
//                      Without it the exit code is 0.
//   C:\x\app.hold      if present, the probe waits until it is removed (at
//                      most 60 s) before exiting, so a test can tell waiting
//                      from not waiting without sleeping.
//   C:\x\app.open      if present, its first line names a file the probe
//                      opens without delete sharing and keeps open until it
//                      exits (to hold a file "in use by another process").
//
// Order of one start: open the .open file's target, append the log line,
// wait while .hold exists, exit with the .exitcode code. A test that sees
// the log line therefore knows the target is already open.

#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

// The probe's own path without its ".exe" (any case).
std::string own_base() {
    char buffer[MAX_PATH * 4];
    const DWORD size = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    std::string path(buffer, size);
    if (path.size() >= 4 && lstrcmpiA(path.c_str() + path.size() - 4, ".exe") == 0)
        path.resize(path.size() - 4);
    return path;
}

bool exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The whole content of a small file; empty when it cannot be read.
std::string read_small_file(const std::string& path) {
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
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

void append_line(const std::string& path, const std::string& line) {
    const HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const std::string bytes = line + "\r\n";
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

}  // namespace

int main() {
    const std::string base = own_base();

    HANDLE held = INVALID_HANDLE_VALUE;
    if (exists(base + ".open")) {
        const std::string target = first_line(read_small_file(base + ".open"));
        held = CreateFileA(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    append_line(base + ".log", GetCommandLineA());

    const std::string hold = base + ".hold";
    for (int waited_ms = 0; exists(hold) && waited_ms < 60000; waited_ms += 10) Sleep(10);

    DWORD exit_code = 0;
    if (exists(base + ".exitcode"))
        exit_code = parse_exit_code(read_small_file(base + ".exitcode"));
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    ExitProcess(exit_code);
}
