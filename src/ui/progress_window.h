#pragma once

#include <windows.h>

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
    // WM_QUIT is retrieved.
    void run_message_loop();

    // Each runs its step on a new worker thread while the loop runs, and
    // returns once the worker has ended.
    void run_download_phase();
    void run_install_phase();

    HWND dialog_handle = nullptr;
    HWND bar_handle = nullptr;
    HWND ok_button_handle = nullptr;
    LONG base_bar_style = 0;
};

INT_PTR CALLBACK progress_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
