#include "publish/platform/interrupt.h"

namespace {

// Set by a stop signal. The one flag a signal handler may write.
volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_interrupt(int) {
    interrupted = 1;
    // A second signal of any of them ends the tool at once, on every C library.
    const WatchedSignals watched = watched_signals();
    for (std::size_t i = 0; i < watched.count; ++i) std::signal(watched.numbers[i], SIG_DFL);
}

}  // namespace

InterruptWatch::InterruptWatch() {
    interrupted = 0;
    const WatchedSignals watched = watched_signals();
    for (std::size_t i = 0; i < watched.count && i < most_signals; ++i)
        previous_[i] = std::signal(watched.numbers[i], on_interrupt);
}

InterruptWatch::~InterruptWatch() {
    const WatchedSignals watched = watched_signals();
    for (std::size_t i = 0; i < watched.count && i < most_signals; ++i)
        std::signal(watched.numbers[i], previous_[i] == SIG_ERR ? SIG_DFL : previous_[i]);
}

bool InterruptWatch::requested() { return interrupted != 0; }

const volatile std::sig_atomic_t* InterruptWatch::flag() { return &interrupted; }
