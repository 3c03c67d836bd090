#pragma once

#include <string>

// "application_path" followed by one blank and the arguments, unchanged
// (UTF-8, like every string of the launcher).
std::string launch_command_line(const std::string& application_path, const std::string& arguments);

// Starts a program under a restricted (LUA) copy of the updater's token; with
// integrity_sid, at that integrity level and with mitigation policies. With
// no_wait false, waits for the program and returns its exit code; otherwise,
// and on any failure, returns -1.
int launch_process(const std::string& application_path, const std::string& arguments, bool no_wait,
                   const wchar_t* integrity_sid);

// The integrity level the application is started at.
inline constexpr const wchar_t* low_integrity_sid = L"S-1-16-4096";
