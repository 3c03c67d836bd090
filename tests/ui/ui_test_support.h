#pragma once

// Helpers for tests that pump the progress window's loop on the test thread.

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "unique_handle.h"
#include "utf8.h"

namespace ui_test {

// Ends a loop that would otherwise wait for ever: after timeout_ms it posts
// WM_QUIT to the thread that made it and remembers that it had to.
class Watchdog {
public:
    explicit Watchdog(DWORD timeout_ms = 20000)
        : done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          thread_([this, timeout_ms, owner = GetCurrentThreadId()] {
              if (WaitForSingleObject(done_.get(), timeout_ms) == WAIT_TIMEOUT) {
                  fired_ = true;
                  PostThreadMessageW(owner, WM_QUIT, 0, 0);
              }
          }) {}
    ~Watchdog() {
        SetEvent(done_.get());
        thread_.join();
        // A WM_QUIT it posted must not end a later test's loop.
        MSG message;
        while (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    bool fired() const { return fired_; }

private:
    unique_handle done_;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

// Takes every WM_CLOSE waiting in this thread's queue; returns how many.
inline int take_queued_closes() {
    int count = 0;
    MSG message;
    while (PeekMessageW(&message, nullptr, WM_CLOSE, WM_CLOSE, PM_REMOVE)) ++count;
    return count;
}

// The title in UTF-8, as the program spells its strings.
inline std::string window_title(HWND window) {
    wchar_t text[256];
    const int length = GetWindowTextW(window, text, 256);
    return to_utf8(std::wstring(text, length > 0 ? length : 0));
}

// The screen rectangle of a window.
inline RECT window_rect(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect;
}

}  // namespace ui_test
