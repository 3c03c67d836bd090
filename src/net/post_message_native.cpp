#include "net/post_message.h"

#include <mutex>
#include <utility>

namespace {

// Posts can come from a transfer thread while a test reads them.
std::mutex posted_lock;
std::vector<PostedMessage> posted;

}  // namespace

void post_window_message(void* window, unsigned message, std::uintptr_t wparam,
                         std::intptr_t lparam) {
    const std::lock_guard<std::mutex> hold(posted_lock);
    posted.push_back({window, message, wparam, lparam});
}

std::vector<PostedMessage> take_posted_messages() {
    const std::lock_guard<std::mutex> hold(posted_lock);
    return std::exchange(posted, {});
}
