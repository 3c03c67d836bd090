// Shows the progress window in each of its states for the screenshot script.
//
//   progress_screens DIR
//       For installing, downloading and complete in turn: enters the state,
//       writes DIR\STATE.rect ("x y width height" of the dialog on the
//       desktop) and keeps the window alive until DIR\STATE.go exists.
//       Exits 1 when a go file does not come within a minute.

#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "ui/progress_window.h"
#include "updater_config.h"

namespace {

bool file_present(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void pump(HWND dialog) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (!IsDialogMessageW(dialog, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
}

// Written under another name first, so the script never reads half a file.
void write_rect(HWND dialog, const std::string& path) {
    RECT rect{};
    GetWindowRect(dialog, &rect);
    {
        std::ofstream out(path + ".tmp");
        out << rect.left << ' ' << rect.top << ' ' << rect.right - rect.left << ' '
            << rect.bottom - rect.top << '\n';
    }
    MoveFileExA((path + ".tmp").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Keeps the window painting (and the marquee running) until the go file.
// Lets the marquee move into view for a picture that shows it moving.
void animate_for(HWND dialog, ULONGLONG milliseconds) {
    const ULONGLONG end = GetTickCount64() + milliseconds;
    while (GetTickCount64() < end) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        pump(dialog);
    }
}

bool hold_until(HWND dialog, const std::string& go_file) {
    const ULONGLONG deadline = GetTickCount64() + 60000;
    while (!file_present(go_file)) {
        if (GetTickCount64() > deadline) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        pump(dialog);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string dir = std::string(argv[1]) + "\\";
    updater_config.appName = "Example App";

    ProgressWindow window;
    window.show();
    if (!window.dialog_handle) return 3;
    // The active window where a display gives focus (Xvfb without a window
    // manager gives none, so the caption is drawn inactive there).
    SetForegroundWindow(window.dialog_handle);

    struct State {
        const char* name;
        void (*enter)(ProgressWindow&);
    };
    const State states[] = {
        {"installing", [](ProgressWindow& w) { animate_for(w.dialog_handle, 700); }},
        {"downloading",
         [](ProgressWindow& w) {
             w.set_downloading();
             SendMessageW(w.bar_handle, PBM_SETPOS, 60, 0);
         }},
        {"complete", [](ProgressWindow& w) { w.set_complete(); }},
    };
    for (const State& state : states) {
        state.enter(window);
        RedrawWindow(window.dialog_handle, nullptr, nullptr,
                     RDW_INVALIDATE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
        pump(window.dialog_handle);
        write_rect(window.dialog_handle, dir + state.name + ".rect");
        if (!hold_until(window.dialog_handle, dir + state.name + ".go")) return 1;
    }
    return 0;
}
