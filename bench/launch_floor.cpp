// The floor of the updater's time to the application's start: a program that
// only starts app.exe beside it and ends. It starts it through the updater's
// own launch_process, as a normal start does (the same CreateProcessAsUserW,
// restricted token, integrity level, mitigation attribute list, creation
// flags and command line), so what the updater adds on top is its own work.

#include <windows.h>

#include <string>

#include "launch/launch.h"
#include "utf8.h"

int wmain() {
    wchar_t buffer[32768];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, sizeof buffer / sizeof buffer[0]);
    const std::wstring path(buffer, length);
    const std::wstring directory = path.substr(0, path.rfind(L'\\') + 1);
    // A normal start without arguments forwards none.
    (void)launch_process(to_utf8(directory) + "app.exe", "", true, low_integrity_sid);
    return 0;
}
