#include "publish/platform/rehearse_host.h"

#include <chrono>
#include <thread>

WaitEnd wait_for_end(const std::function<bool()>& ended, const std::function<void()>& pause,
                     const std::function<bool()>& end_early, int seconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!ended()) {
        if (end_early && end_early()) return WaitEnd::ended_early;
        if (Clock::now() >= deadline) return WaitEnd::timed_out;
        if (pause) pause();
    }
    return WaitEnd::ended;
}

HeldLockPtr wait_for_lock(const std::string& path, int seconds,
                          const volatile std::sig_atomic_t* stop) {
    HeldLockPtr lock;
    const auto got = [&] { return (lock = hold_lock(path)) != nullptr; };
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    (void)wait_for_end(got, pause, [stop] { return stop && *stop; }, seconds);
    return lock;
}
