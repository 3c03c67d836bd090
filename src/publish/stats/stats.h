#pragma once

// updater-publish stats: the clients of a release channel as the server's
// access logs show them.

#include <string>
#include <vector>

#include "publish/stats/client_stats.h"

struct StatsOptions {
    std::string config;    // updater.cfg: versionUrl names the channel
    std::string releases;  // optional: one folder per version, for the package sizes
    std::vector<std::string> logs;
    bool json = false;
};

// What the logs said, and what kept them from saying more.
struct StatsRun {
    ReleaseUrls urls;
    ClientStats stats;
    std::vector<std::string> warnings;  // about the release folders
    std::string error;                  // why the run stopped, or empty
};

// Reads the settings (a copy: the process's own stay untouched), the
// release folders and every log.
[[nodiscard]] StatsRun collect_stats(const StatsOptions& options);
