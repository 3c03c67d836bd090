#include "ui/progress_window.h"

#include <commctrl.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "ui/resource_ids.h"
#include "unique_handle.h"
#include "updater_config.h"
#include "utf8.h"

bool common_controls_ready = false;

namespace {

constexpr int dialog_template = UPDATER_DIALOG_ID;
constexpr int bar_id = UPDATER_BAR_ID;
constexpr int ok_button_id = UPDATER_OK_BUTTON_ID;
constexpr int icon_group = UPDATER_ICON_GROUP_ID;
constexpr LPARAM marquee_step_ms = 30;

HINSTANCE own_instance() { return GetModuleHandleW(nullptr); }

// The worker thread's entry. An exception must not end the process before
// the phase ends, and whatever way the body leaves, its end must be told:
// on_finish is wrapped so that it runs once, here if the body never ran it
// (an exception thrown before its guard existed).
void run_body(const PhaseBody& body, const CompletionCallback& on_finish) noexcept {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const CompletionCallback once = [finished, on_finish] {
        if (!finished->exchange(true) && on_finish) on_finish();
    };
    try {
        body(once);
    } catch (...) {
        // Nobody to tell: the run is judged by the files the step left.
    }
    once();
}

// Takes and dispatches every message waiting in this thread's queue, the
// way the dialog's loop does. Stops early once *stop holds (when given).
// False when WM_QUIT was taken.
bool dispatch_waiting(HWND dialog, const bool* stop) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) return false;
        // A WM_CLOSE ends no loop and closes nothing of the dialog: its
        // controls would destroy themselves on it.
        if (message.message == WM_CLOSE &&
            (message.hwnd == dialog || IsChild(dialog, message.hwnd)))
            continue;
        if (!IsDialogMessageW(dialog, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (stop != nullptr && *stop) return true;
    }
    return true;
}

// Sleeps until input arrives or event (when not null) is set. A modal loop
// (a move or resize of the dialog) may take messages meanwhile: waiting on
// the event, not on a message, is what lets the phase end after it.
// MWMO_INPUTAVAILABLE also wakes for input that a peek has seen but left.
// True when the event is set (or the wait cannot be made).
bool wait_for_input_or(HANDLE event) {
    const DWORD count = event != nullptr ? 1 : 0;
    const DWORD woke = MsgWaitForMultipleObjectsEx(count, event != nullptr ? &event : nullptr,
                                                   INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    return woke == WAIT_FAILED || (count == 1 && woke == WAIT_OBJECT_0);
}

// Pumps until event is set, then empties the queue once more, so that what
// the worker posted before its end (the last position) is shown. Returns
// early on WM_QUIT.
void pump_until_set(HWND dialog, HANDLE event) {
    for (;;) {
        if (!dispatch_waiting(dialog, nullptr)) return;
        if (wait_for_input_or(event)) {
            (void)dispatch_waiting(dialog, nullptr);
            return;
        }
    }
}

}  // namespace

CompletionCallback event_notifier(HANDLE event) {
    return [event] { SetEvent(event); };
}

POINT centred_position(const RECT& owner, const RECT& dialog) {
    const LONG width = dialog.right - dialog.left;
    const LONG height = dialog.bottom - dialog.top;
    const LONG owner_width = owner.right - owner.left;
    const LONG owner_height = owner.bottom - owner.top;
    return POINT{owner.left + (owner_width - width) / 2, owner.top + (owner_height - height) / 2};
}

std::string progress_title(const char* suffix) { return updater_config.appName + suffix; }

ProgressWindow::~ProgressWindow() {
    DestroyWindow(dialog_handle);
    dialog_handle = nullptr;
    bar_handle = nullptr;
}

void ProgressWindow::show() {
    if (!common_controls_ready) {
        INITCOMMONCONTROLSEX controls{};
        controls.dwSize = sizeof controls;
        controls.dwICC = ICC_PROGRESS_CLASS;
        (void)InitCommonControlsEx(&controls);
        common_controls_ready = true;  // a failure would not change on a retry
    }
    if (!dialog_handle) {
        // The window itself is the dialog's parameter: the procedure sets
        // its ok_clicked.
        dialog_handle =
            CreateDialogParamW(own_instance(), MAKEINTRESOURCEW(dialog_template), nullptr,
                               progress_dialog_proc, reinterpret_cast<LPARAM>(this));
        bar_handle = GetDlgItem(dialog_handle, bar_id);
        ok_button_handle = GetDlgItem(dialog_handle, ok_button_id);
        base_bar_style = GetWindowLongW(bar_handle, GWL_STYLE);
        set_installing();
        center_on(GetDesktopWindow());
        const HANDLE icon =
            LoadImageW(own_instance(), MAKEINTRESOURCEW(icon_group), IMAGE_ICON, 64, 64, LR_SHARED);
        if (icon) SendMessageW(dialog_handle, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    }
    ShowWindow(dialog_handle, SW_SHOW);
    BringWindowToTop(dialog_handle);
}

void ProgressWindow::center_on(HWND owner) {
    RECT owner_rect{};
    RECT dialog_rect{};
    GetWindowRect(owner, &owner_rect);
    GetWindowRect(dialog_handle, &dialog_rect);
    const POINT position = centred_position(owner_rect, dialog_rect);
    SetWindowPos(dialog_handle, HWND_TOP, position.x, position.y, 0, 0, SWP_NOSIZE);
}

void ProgressWindow::set_downloading() {
    SetWindowTextW(dialog_handle, to_wide(progress_title(" - Downloading Updates")).c_str());
    SetWindowLongW(bar_handle, GWL_STYLE, base_bar_style | PBS_SMOOTH);
    SendMessageW(bar_handle, PBM_SETMARQUEE, 0, marquee_step_ms);
}

void ProgressWindow::set_installing() {
    SetWindowTextW(dialog_handle, to_wide(progress_title(" - Installing Update")).c_str());
    SetWindowLongW(bar_handle, GWL_STYLE, base_bar_style | PBS_MARQUEE);
    SendMessageW(bar_handle, PBM_SETMARQUEE, 1, marquee_step_ms);
}

void ProgressWindow::set_complete() {
    ok_clicked = false;
    SetWindowTextW(dialog_handle, to_wide(progress_title(" - Installation Complete")).c_str());
    ShowWindow(bar_handle, SW_HIDE);
    ShowWindow(ok_button_handle, SW_SHOW);
}

void ProgressWindow::run_message_loop() {
    if (!dialog_handle) return;
    for (;;) {
        if (!dispatch_waiting(dialog_handle, &ok_clicked) || ok_clicked) return;
        if (wait_for_input_or(nullptr)) return;  // the wait cannot be made
    }
}

void ProgressWindow::run_phase(PhaseBody body) {
    const unique_handle finished(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!finished)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "CreateEventW");
    std::thread worker(run_body, std::move(body), event_notifier(finished.get()));
    if (dialog_handle) pump_until_set(dialog_handle, finished.get());
    // The event is set before the body's thread ends; the join is what
    // orders everything the worker wrote before what the caller does next.
    worker.join();
}

void ProgressWindow::run_download_phase(PhaseBody body) {
    set_downloading();  // before the worker: no position reaches a marquee bar
    run_phase(std::move(body));
}

void ProgressWindow::run_install_phase(PhaseBody body) {
    set_installing();
    run_phase(std::move(body));
}

INT_PTR CALLBACK progress_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_INITDIALOG:
            SetWindowLongPtrW(dialog, DWLP_USER, lparam);
            return TRUE;
        case WM_COMMAND:
            // Only a click on "OK" ends a loop; Esc's IDCANCEL is ignored.
            if (HIWORD(wparam) == BN_CLICKED && LOWORD(wparam) == ok_button_id) {
                auto* const window =
                    reinterpret_cast<ProgressWindow*>(GetWindowLongPtrW(dialog, DWLP_USER));
                if (window != nullptr) window->ok_clicked = true;
            }
            return FALSE;
        case WM_CLOSE:
            // From outside (a polite end of the task) or left from elsewhere:
            // the dialog stays until its run is over.
            return TRUE;
        default:
            return FALSE;
    }
}
