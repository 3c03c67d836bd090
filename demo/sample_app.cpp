// The demonstration's sample application. Each start appends one line to
// sample-app.log next to the executable, naming its version and its command
// line, so the demonstration can tell which version was started and how.

#include <windows.h>

#include <string>

#ifndef SAMPLE_VERSION
#error "SAMPLE_VERSION must name the version this build is"
#endif

int main() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string log(path, length);
    log = log.substr(0, log.rfind('\\') + 1) + "sample-app.log";

    const std::string line =
        std::string("Sample App ") + SAMPLE_VERSION + " started as: " + GetCommandLineA() + "\r\n";
    HANDLE file = CreateFileA(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
    return 0;
}
