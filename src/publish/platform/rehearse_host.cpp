/*
 * Each round asks ended first, then end_early, then the clock, so a program that has ended counts
 * as ended even when the deadline has passed too.
 */
#include "publish/platform/rehearse_host.h"

#include <chrono>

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
