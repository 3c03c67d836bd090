#pragma once

// What check watches while the updater's transfer runs: the bytes and the time
// they took, a progress bar for a package, and Ctrl-C.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "net/fetch.h"
#include "publish/file_io.h"

// While it lives, Ctrl-C ends the transfer under way through its progress
// callback, so the temporary package is removed on the ordinary way out. A
// second Ctrl-C ends the tool at once.
class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Whether Ctrl-C was pressed since the watch began.
    static bool requested();

private:
    using Handler = void (*)(int);
    Handler previous_;
};

// One transfer through fetch_url, into memory or a file, and what it showed
// besides its status.
struct Transfer {
    using Clock = std::chrono::steady_clock;

    int status = -1;
    ByteBuffer* buffer = nullptr;  // memory_sink's target, or
    std::FILE* file = nullptr;     // file_sink's
    bool refused_by_sink = false;  // the sink took less than it was offered
    std::int64_t bytes = 0;
    std::int64_t announced = 0;  // the length the server sent, 0 when none
    Clock::time_point started, last_byte, ended;
    Progress bar;
    bool draw_bar = false;

    double seconds() const { return std::chrono::duration<double>(ended - started).count(); }
    double quiet_seconds() const {
        return std::chrono::duration<double>(ended - last_byte).count();
    }
};

// Runs the transfer of url with the updater's own fetch_url, counting and
// timing it; ends early when an InterruptWatch sees Ctrl-C.
void run_transfer(const std::string& url, Transfer& transfer);
