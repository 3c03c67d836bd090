// A test helper that plays the user of another process's window.
//
//   window_tool watch PREFIX LOG FINAL_TITLE [TIMEOUT_MS]
//       Appends to LOG every new title of a visible top-level window whose
//       title starts with PREFIX, until a window titled FINAL_TITLE with a
//       visible "OK" button appears; then exits 0. Exits 1 on timeout.
//   window_tool click-ok TITLE [TIMEOUT_MS]
//       Waits for a window titled TITLE with a visible "OK" button and clicks
//       it (BM_CLICK, the path a mouse click takes).
//   window_tool rect TITLE
//       Prints the screen rectangle of the window titled TITLE: x y width height.
//   window_tool close TITLE [TIMEOUT_MS]
//       Waits for a visible window titled TITLE and posts WM_CLOSE to it, as a
//       polite end of the task (taskkill without /F) does.
//
// Titles are polled: a window's title change sends no message to other
// processes that a plain program can wait on. Titles, arguments and the log
// are UTF-8, so titles the ANSI code page cannot spell compare whole.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "utf8.h"

namespace {

struct TopWindow {
    HWND handle;
    std::string title;
};

BOOL CALLBACK collect(HWND window, LPARAM context) {
    if (!IsWindowVisible(window)) return TRUE;
    wchar_t title[512];
    const int length = GetWindowTextW(window, title, 512);
    reinterpret_cast<std::vector<TopWindow>*>(context)->push_back(
        {window, to_utf8(std::wstring(title, length > 0 ? length : 0))});
    return TRUE;
}

std::vector<TopWindow> top_windows() {
    std::vector<TopWindow> windows;
    EnumWindows(collect, reinterpret_cast<LPARAM>(&windows));
    // Inside a Wine virtual desktop the dialogs are children of the desktop window.
    EnumChildWindows(GetDesktopWindow(), collect, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

HWND visible_ok_button(HWND dialog) {
    HWND button = FindWindowExA(dialog, nullptr, "Button", "OK");
    return button != nullptr && IsWindowVisible(button) ? button : nullptr;
}

bool click_ok(HWND dialog) {
    HWND button = visible_ok_button(dialog);
    if (button == nullptr) return false;
    SendMessageTimeoutA(button, BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 5000, nullptr);
    return true;
}

int watch(const std::string& prefix, const std::string& log_path, const std::string& final_title,
          DWORD timeout_ms) {
    const DWORD start = GetTickCount();
    std::string last;
    while (GetTickCount() - start < timeout_ms) {
        for (const TopWindow& window : top_windows()) {
            if (window.title.compare(0, prefix.size(), prefix) != 0) continue;
            if (window.title != last) {
                last = window.title;
                if (std::FILE* log = _wfopen(to_wide(log_path).c_str(), L"ab")) {
                    std::fprintf(log, "%s\n", window.title.c_str());
                    std::fclose(log);
                }
            }
            if (window.title == final_title && visible_ok_button(window.handle) != nullptr)
                return 0;
        }
        Sleep(2);
    }
    return 1;
}

int click(const std::string& title, DWORD timeout_ms) {
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < timeout_ms) {
        for (const TopWindow& window : top_windows())
            if (window.title == title && click_ok(window.handle)) return 0;
        Sleep(5);
    }
    return 1;
}

int close(const std::string& title, DWORD timeout_ms) {
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < timeout_ms) {
        for (const TopWindow& window : top_windows())
            if (window.title == title && PostMessageW(window.handle, WM_CLOSE, 0, 0)) return 0;
        Sleep(5);
    }
    return 1;
}

int rect(const std::string& title) {
    for (const TopWindow& window : top_windows()) {
        if (window.title != title) continue;
        RECT r;
        if (!GetWindowRect(window.handle, &r)) return 1;
        std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
        return 0;
    }
    return 1;
}

int run(int argc, const std::vector<std::string>& arguments) {
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "watch" && argc >= 5)
        return watch(argv[2], argv[3], argv[4],
                     argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 60000);
    if (command == "click-ok" && argc >= 3)
        return click(argv[2], argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 60000);
    if (command == "rect" && argc >= 3) return rect(argv[2]);
    if (command == "close" && argc >= 3)
        return close(argv[2], argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 60000);
    std::fprintf(stderr,
                 "usage: window_tool watch PREFIX LOG FINAL_TITLE [TIMEOUT_MS]\n"
                 "       window_tool click-ok TITLE [TIMEOUT_MS]\n"
                 "       window_tool rect TITLE\n"
                 "       window_tool close TITLE [TIMEOUT_MS]\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(to_utf8(argv[i]));
    return run(argc, arguments);
}
