#include "publish/platform/interrupt.h"

// Ctrl-C, Ctrl-Break (also a closed console window) and the C library's
// termination request.
WatchedSignals watched_signals() {
    static const int numbers[] = {SIGINT, SIGBREAK, SIGTERM};
    return {numbers, sizeof numbers / sizeof numbers[0]};
}
