// The progress window, its resources and the background phases (Windows only).
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "completion.h"

// The work of one phase: runs on a worker thread and invokes its on_finish
// once, last (through a CompletionGuard made first).
using PhaseBody = std::function<void(CompletionCallback on_finish)>;

// The progress dialog shown while an update is downloaded or installed. All
// of it runs on the thread that created the dialog; workers only post to it.
class ProgressWindow {
public:
    ProgressWindow() = default;
    ~ProgressWindow();
    ProgressWindow(const ProgressWindow&) = delete;
    ProgressWindow& operator=(const ProgressWindow&) = delete;

    // Creates the dialog on the first call (installing state, centred on the
    // desktop), then shows it and brings it to the top.
    void show();
    void center_on(HWND owner);

    void set_downloading();
    void set_installing();
    void set_complete();

    // Pumps this thread's messages until a WM_CLOSE (not dispatched) or
    // WM_QUIT is retrieved. Returns at once when there is no dialog: nothing
    // could ever close it.
    void run_message_loop();

    // Each sets its state, runs its step on a new worker thread while the
    // loop runs, and returns once the worker has ended.
    void run_download_phase();
    void run_install_phase();

    // The mechanics both phases share: body on a new thread, the loop until
    // its WM_CLOSE, the join. Without a dialog the body still runs on the
    // worker and the phase waits for the thread alone.
    void run_phase(PhaseBody body);

    HWND dialog_handle = nullptr;
    HWND bar_handle = nullptr;
    HWND ok_button_handle = nullptr;
    LONG base_bar_style = 0;
};

INT_PTR CALLBACK progress_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

// Set once the progress-bar class has been registered; never reset.
extern bool common_controls_ready;

// Posts WM_CLOSE to dialog when invoked, on any thread; never waits.
CompletionCallback close_notifier(HWND dialog);

// Where a window of dialog's size goes to be centred on owner (signed
// arithmetic, halves truncated toward zero).
POINT centred_position(const RECT& owner, const RECT& dialog);

// The title of a state: appName as it is now, then the suffix.
std::string progress_title(const char* suffix);
