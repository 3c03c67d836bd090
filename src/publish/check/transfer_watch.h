#pragma once

// What check watches while the updater's transfer runs: the bytes and the time
// they took, a progress bar for a package, and Ctrl-C.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "net/fetch.h"
#include "publish/platform/file_io.h"
#include "publish/platform/interrupt.h"

// While an InterruptWatch lives, Ctrl-C ends the transfer under way through
// its progress callback, so the temporary package is removed on the ordinary
// way out.

// One transfer with the updater's own transfer_url, into memory or a file:
// what the library said of it, and what the watch adds (time, a bar).
struct Transfer {
    using Clock = std::chrono::steady_clock;

    ByteBuffer* buffer = nullptr;  // memory_sink's target, or
    std::FILE* file = nullptr;     // file_sink's
    bool draw_bar = false;         // a progress bar on a terminal, for a large package
    // file_sink's bound: the transfer ends (over_bound) before the file would
    // hold more bytes than this; -1 for none.
    std::int64_t file_bound = -1;
    bool over_bound = false;
    std::int64_t written = 0;  // bytes the file took

    TransferResult result;
    Clock::time_point started, last_byte, ended;
    Progress bar;

    double seconds() const { return std::chrono::duration<double>(ended - started).count(); }
    // How long nothing arrived before the transfer ended.
    double quiet_seconds() const {
        return std::chrono::duration<double>(ended - last_byte).count();
    }
};

// Runs the transfer of url within bounds, timing it; ends early when an
// InterruptWatch sees Ctrl-C.
void run_transfer(const std::string& url, Transfer& transfer, const net::TransferBounds& bounds);
