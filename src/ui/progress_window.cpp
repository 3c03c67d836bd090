#include "ui/progress_window.h"

#include <commctrl.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "driver/installer_run.h"
#include "net/fetch.h"
#include "update/update_check.h"
#include "updater_config.h"
#include "utf8.h"

bool common_controls_ready = false;

namespace {

constexpr int dialog_template = 101;
constexpr int bar_id = 1001;
constexpr int ok_button_id = 1005;
constexpr int icon_group = 113;
constexpr LPARAM marquee_step_ms = 30;

HINSTANCE own_instance() { return GetModuleHandleW(nullptr); }

// The worker thread's entry. An exception must not end the process before
// the loop ends, and whatever way the body leaves, exactly one WM_CLOSE must
// follow: on_finish is wrapped so that it runs once, here if the body never
// ran it (an exception thrown before its guard existed).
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

}  // namespace

CompletionCallback close_notifier(HWND dialog) {
    return [dialog] { PostMessageW(dialog, WM_CLOSE, 0, 0); };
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
        dialog_handle = CreateDialogParamW(own_instance(), MAKEINTRESOURCEW(dialog_template),
                                           nullptr, progress_dialog_proc, 0);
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
    SetWindowTextW(dialog_handle, to_wide(progress_title(" - Installation Complete")).c_str());
    ShowWindow(bar_handle, SW_HIDE);
    ShowWindow(ok_button_handle, SW_SHOW);
}

void ProgressWindow::run_message_loop() {
    if (!dialog_handle) return;
    MSG message;
    for (;;) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0 || got == -1) return;
        if (message.message == WM_CLOSE) return;  // the end of a phase or "OK"
        if (!IsDialogMessageW(dialog_handle, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
}

void ProgressWindow::run_phase(PhaseBody body) {
    // Without a dialog the WM_CLOSE would land in the worker's own queue, so
    // the loop is skipped and the join alone waits for the body.
    const CompletionCallback on_finish =
        dialog_handle ? close_notifier(dialog_handle) : CompletionCallback{};
    std::thread worker(run_body, std::move(body), on_finish);
    run_message_loop();
    worker.join();
}

void ProgressWindow::run_download_phase() {
    set_downloading();  // before the worker: no position reaches a marquee bar
    const HWND bar = bar_handle;
    run_phase([bar](CompletionCallback on_finish) {
        (void)check_and_stage_update(true, std::move(on_finish), download_progress, bar);
    });
}

void ProgressWindow::run_install_phase() {
    set_installing();
    run_phase([](CompletionCallback on_finish) { (void)run_installer(std::move(on_finish)); });
}

INT_PTR CALLBACK progress_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG:
            return TRUE;
        case WM_COMMAND:
            // Only a click on "OK" ends a loop; Esc's IDCANCEL is ignored.
            if (HIWORD(wparam) == BN_CLICKED && LOWORD(wparam) == ok_button_id)
                PostMessageW(dialog, WM_CLOSE, 0, 0);
            return FALSE;
        default:
            return FALSE;
    }
}
