#include "publish/platform/interrupt.h"

namespace {

// Set by Ctrl-C. The one flag a signal handler may write.
volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_interrupt(int) {
    interrupted = 1;
    // A second Ctrl-C ends the tool at once, on every C library.
    std::signal(SIGINT, SIG_DFL);
}

}  // namespace

InterruptWatch::InterruptWatch() : previous_(std::signal(SIGINT, on_interrupt)) { interrupted = 0; }

InterruptWatch::~InterruptWatch() {
    std::signal(SIGINT, previous_ == SIG_ERR ? SIG_DFL : previous_);
}

bool InterruptWatch::requested() { return interrupted != 0; }

const volatile std::sig_atomic_t* InterruptWatch::flag() { return &interrupted; }
