#pragma once

// Runs a callable when the scope ends, on every way out (a return, an
// exception): for a clean-up that has no handle of its own to own, such as
// removing a temporary file by its name.

#include <utility>

template <typename Action>
class [[nodiscard]] scope_exit {
public:
    explicit scope_exit(Action action) : action_(std::move(action)) {}
    ~scope_exit() {
        if (armed_) action_();
    }
    scope_exit(const scope_exit&) = delete;
    scope_exit& operator=(const scope_exit&) = delete;

    // The clean-up is no longer wanted.
    void release() { armed_ = false; }

private:
    Action action_;
    bool armed_ = true;
};
