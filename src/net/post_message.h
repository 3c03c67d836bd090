#pragma once

#include <cstdint>
#include <vector>

// The one window call of the portable core: posts (never sends) a message to
// a window's queue. On Windows it is PostMessageW; the native build records
// the posts instead, so tests can read them.
void post_window_message(void* window, unsigned message, std::uintptr_t wparam,
                         std::intptr_t lparam);

#ifndef _WIN32
struct PostedMessage {
    void* window;
    unsigned message;
    std::uintptr_t wparam;
    std::intptr_t lparam;
};

// The posts recorded since the last call, oldest first (native build only).
std::vector<PostedMessage> take_posted_messages();
#endif
