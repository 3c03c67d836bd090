#pragma once

// Where download_progress posts in tests, and what it posted there. On
// Windows a real message-only window whose queue is read back; natively the
// records of the post_message seam.

#include <cstdint>
#include <vector>

#include "net/post_message.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace test_support {

struct Posted {
    unsigned message;
    std::uintptr_t wparam;
    std::intptr_t lparam;
};

#ifdef _WIN32
// A message-only window on this thread. Messages sent to it (rather than
// posted) reach its window procedure at once and are counted there.
class ProgressTarget {
public:
    ProgressTarget() {
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = &ProgressTarget::procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"UpdaterTestProgressTarget";
        RegisterClassW(&window_class);  // fails harmlessly when already registered
        window_ = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, window_class.hInstance, nullptr);
        sent_count() = 0;
    }
    ~ProgressTarget() { DestroyWindow(window_); }
    ProgressTarget(const ProgressTarget&) = delete;
    ProgressTarget& operator=(const ProgressTarget&) = delete;

    void* handle() const { return window_; }
    bool valid() const { return window_ != nullptr; }

    // The posted messages waiting in the window's queue, oldest first.
    std::vector<Posted> take() {
        std::vector<Posted> posted;
        MSG message;
        while (PeekMessageW(&message, window_, 0, 0, PM_REMOVE))
            posted.push_back({message.message, message.wParam, message.lParam});
        return posted;
    }
    // Messages that arrived synchronously (SendMessage) instead of posted.
    static int& sent_count() {
        static int count = 0;
        return count;
    }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == 0x0402) ++sent_count();
        return DefWindowProcW(window, message, wparam, lparam);
    }
    HWND window_ = nullptr;
};
#else
class ProgressTarget {
public:
    ProgressTarget() { (void)take_posted_messages(); }
    void* handle() const { return const_cast<int*>(&marker_); }
    bool valid() const { return true; }
    std::vector<Posted> take() {
        std::vector<Posted> posted;
        for (const PostedMessage& m : take_posted_messages())
            if (m.window == handle()) posted.push_back({m.message, m.wparam, m.lparam});
        return posted;
    }
    static int& sent_count() {
        static int count = 0;  // the native seam can only post
        return count;
    }

private:
    int marker_ = 0;
};
#endif

// The positions of the PBM_SETPOS posts among messages.
inline std::vector<int> positions(const std::vector<Posted>& posted) {
    std::vector<int> result;
    for (const Posted& p : posted)
        if (p.message == 0x0402) result.push_back(static_cast<int>(p.wparam));
    return result;
}

}  // namespace test_support
