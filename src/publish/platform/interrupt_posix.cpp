#include <signal.h>

#include "publish/platform/interrupt.h"

// Ctrl-C, kill's default and a closed terminal: each leaves nothing behind.
WatchedSignals watched_signals() {
    static const int numbers[] = {SIGINT, SIGTERM, SIGHUP};
    return {numbers, sizeof numbers / sizeof numbers[0]};
}
