#pragma once

// Finding, copying and reading the probe program from tests (Windows only).
// The protocol is described at the top of probe.cpp.

#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace test_support {

// The probe.exe of this build, as a Windows path.
inline std::string probe_exe() {
    std::string path = "Z:" PROBE_EXE_UNIX_PATH;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// A copy of the probe at path (which ends in ".exe"); its companion files
// are path without ".exe" plus ".log", ".exitcode", ".hold", ".open".
struct Probe {
    std::string exe;
    std::string base;

    std::string log() const { return base + ".log"; }
    std::string exit_code_file() const { return base + ".exitcode"; }
    std::string hold_file() const { return base + ".hold"; }
    std::string open_file() const { return base + ".open"; }

    // The command lines of all starts so far, in order.
    std::vector<std::string> starts() const {
        std::vector<std::string> lines;
        const std::string text = read_file(log());
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find("\r\n", at);
            if (end == std::string::npos) break;
            lines.push_back(text.substr(at, end - at));
            at = end + 2;
        }
        return lines;
    }
};

// Copies the probe to path; the copy is usable once this returns true.
inline bool install_probe(const std::string& path, Probe& probe) {
    probe.exe = path;
    probe.base = path.substr(0, path.size() - 4);
    return CopyFileA(probe_exe().c_str(), path.c_str(), FALSE) != FALSE;
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Waits until a file exists, at most timeout_ms; false when it never came.
inline bool wait_for_file(const std::string& path, DWORD timeout_ms = 30000) {
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    while (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (GetTickCount64() > deadline) return false;
        Sleep(5);
    }
    return true;
}

// Waits until the probe has logged at least count starts, at most
// timeout_ms; false when it did not.
inline bool wait_for_starts(const Probe& probe, std::size_t count, DWORD timeout_ms = 30000) {
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    while (probe.starts().size() < count) {
        if (GetTickCount64() > deadline) return false;
        Sleep(5);
    }
    return true;
}

}  // namespace test_support
