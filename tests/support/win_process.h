#pragma once

// Starting Windows programs from tests (Windows builds only).

#include <windows.h>

#include <string>

#include "unique_handle.h"

namespace test_support {

struct ProcessResult {
    bool started = false;
    DWORD exit_code = 0;
};

// Runs "path" args and waits for it (bounded: a hung child fails the test by
// being killed and reported as not finished, exit code STILL_ACTIVE).
inline ProcessResult run_process(const std::string& path, const std::string& args,
                                 DWORD timeout_ms = 60000) {
    std::string command_line = "\"" + path + "\" " + args;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ProcessResult result;
    if (!CreateProcessA(path.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &info))
        return result;
    result.started = true;
    const unique_handle process(info.hProcess);
    const unique_handle thread(info.hThread);
    if (WaitForSingleObject(process.get(), timeout_ms) != WAIT_OBJECT_0) {
        TerminateProcess(process.get(), STILL_ACTIVE);
        WaitForSingleObject(process.get(), INFINITE);
        result.exit_code = STILL_ACTIVE;
        return result;
    }
    GetExitCodeProcess(process.get(), &result.exit_code);
    return result;
}

// The updater.exe of this build, as a Windows path.
inline std::string updater_exe() {
#ifdef UPDATER_EXE_UNIX_PATH
    std::string path = "Z:" UPDATER_EXE_UNIX_PATH;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
#else
    return "updater.exe";
#endif
}

}  // namespace test_support
