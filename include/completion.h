#pragma once

#include <functional>
#include <utility>

// Called once when a worker step has finished; may be empty.
using CompletionCallback = std::function<void()>;

// Runs its own copy of a CompletionCallback exactly once, when it is
// destroyed; an empty callback does nothing. A worker step creates one from
// its on_finish as its very first action, so the callback runs after all of
// the step's other work on every way out.
class CompletionGuard {
public:
    explicit CompletionGuard(CompletionCallback callback) : callback_(std::move(callback)) {}
    ~CompletionGuard() {
        if (callback_) callback_();
    }
    CompletionGuard(const CompletionGuard&) = delete;
    CompletionGuard& operator=(const CompletionGuard&) = delete;

private:
    CompletionCallback callback_;
};
