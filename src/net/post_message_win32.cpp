#include "net/post_message.h"

#include <windows.h>

void post_window_message(void* window, unsigned message, std::uintptr_t wparam,
                         std::intptr_t lparam) {
    // The result is ignored: a bar that is gone simply shows nothing.
    PostMessageW(static_cast<HWND>(window), message, static_cast<WPARAM>(wparam),
                 static_cast<LPARAM>(lparam));
}
