#pragma once

// Ctrl-C and the other ways a user or the system asks the tool to stop, for
// the commands that run long (check's transfers, rehearse's programs): while
// a watch lives, the first such signal only sets a flag that the command reads
// to end what it is doing on the ordinary way out (temporary files, prefixes
// and displays removed); a second one ends the tool at once. The signals
// watched are the platform's (interrupt_posix.cpp: SIGINT, SIGTERM, SIGHUP;
// interrupt_win.cpp: SIGINT, SIGBREAK, SIGTERM).

#include <csignal>
#include <cstddef>

class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Whether a stop was asked for since the watch began.
    static bool requested();
    // The flag itself, for code that polls it while it waits.
    static const volatile std::sig_atomic_t* flag();

private:
    using Handler = void (*)(int);
    static constexpr std::size_t most_signals = 4;
    Handler previous_[most_signals] = {};
};

// The signals a watch handles (one file per platform).
struct WatchedSignals {
    const int* numbers;
    std::size_t count;
};
[[nodiscard]] WatchedSignals watched_signals();
