#pragma once

// Ctrl-C for the commands that run long (check's transfers, rehearse's
// programs): while a watch lives, the first Ctrl-C only sets a flag that the
// command reads to end what it is doing on the ordinary way out (temporary
// files, prefixes and displays removed); a second one ends the tool at once.

#include <csignal>

class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Whether Ctrl-C was pressed since the watch began.
    static bool requested();
    // The flag itself, for code that polls it while it waits.
    static const volatile std::sig_atomic_t* flag();

private:
    using Handler = void (*)(int);
    Handler previous_;
};
