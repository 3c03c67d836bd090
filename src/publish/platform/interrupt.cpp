#include "publish/platform/interrupt.h"

#include <iterator>

namespace {

// Set by Ctrl-C. The one flag a signal handler may write.
volatile std::sig_atomic_t interrupted = 0;

// SIGTERM and SIGHUP (a closed terminal) end a run as Ctrl-C does.
constexpr int watched_signals[] = {SIGINT, SIGTERM,
#ifdef SIGHUP
                                   SIGHUP,
#endif
};

extern "C" void on_interrupt(int signal_number) {
    interrupted = 1;
    // A second one ends the tool at once, on every C library.
    std::signal(signal_number, SIG_DFL);
}

}  // namespace

InterruptWatch::InterruptWatch() {
    interrupted = 0;
    for (std::size_t i = 0; i < std::size(watched_signals); ++i)
        previous_[i] = std::signal(watched_signals[i], on_interrupt);
}

InterruptWatch::~InterruptWatch() {
    for (std::size_t i = 0; i < std::size(watched_signals); ++i)
        std::signal(watched_signals[i], previous_[i] == SIG_ERR ? SIG_DFL : previous_[i]);
}

bool InterruptWatch::requested() { return interrupted != 0; }

const volatile std::sig_atomic_t* InterruptWatch::flag() { return &interrupted; }
