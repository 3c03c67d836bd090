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

    // Pumps this thread's messages until "OK" has been clicked (the dialog
    // procedure sets ok_clicked) or WM_QUIT is retrieved. A WM_CLOSE ends
    // nothing. Returns at once when there is no dialog: nothing could ever
    // be clicked.
    void run_message_loop();

    // Each sets its state, runs body on a new worker thread while messages
    // are pumped, and returns once the worker has ended. The driver hands in
    // the body; the window knows nothing of what it does.
    void run_download_phase(PhaseBody body);
    void run_install_phase(PhaseBody body);

    // The mechanics both phases share: body on a new thread, whose end sets
    // an event of the phase's own; the messages pumped until that event is
    // set, whatever modal loop or message comes in between; the join.
    // Without a dialog the phase waits for the thread alone.
    void run_phase(PhaseBody body);

    HWND dialog_handle = nullptr;
    HWND bar_handle = nullptr;
    HWND ok_button_handle = nullptr;
    LONG base_bar_style = 0;
    // Set by the dialog procedure when "OK" is clicked; cleared by
    // set_complete.
    bool ok_clicked = false;
};

INT_PTR CALLBACK progress_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

// Set once the progress-bar class has been registered; never reset.
extern bool common_controls_ready;

// Sets event when invoked, on any thread; never waits.
CompletionCallback event_notifier(HANDLE event);

// Where a window of dialog's size goes to be centred on owner (signed
// arithmetic, halves truncated toward zero).
POINT centred_position(const RECT& owner, const RECT& dialog);

// The title of a state: appName as it is now, then the suffix.
std::string progress_title(const char* suffix);
