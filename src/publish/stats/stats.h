#pragma once

// updater-publish stats: the clients of a release channel as the server's
// access logs show them.

#include <string>
#include <vector>

#include "publish/stats/client_stats.h"
#include "publish/stats/log_file.h"

struct StatsOptions {
    std::string config;    // updater.cfg: versionUrl names the channel
    std::string releases;  // optional: one folder per version, for the package sizes
    std::vector<std::string> logs;
    bool json = false;
    LogReadLimits reading;
    StatsLimits counting;
};

// One log as it was read.
struct LogFileResult {
    std::string path;
    LogFormat format = LogFormat::unknown;
    bool gzip = false;
    std::int64_t lines = 0;
    std::string error;  // why it was not read to its end, or empty
};

// What the logs said, and what kept them from saying more.
struct StatsRun {
    ReleaseUrls urls;
    ClientStats stats;
    std::vector<LogFileResult> files;
    std::vector<std::string> warnings;  // about the release folders
    std::string error;                  // why the run did not start, or empty
};

// Reads the settings (a copy: the process's own stay untouched), the
// release folders and every log; a log that cannot be read to its end is
// named in its result and the others are still counted.
[[nodiscard]] StatsRun collect_stats(const StatsOptions& options);
// Whether every log was read to its end in a known format.
[[nodiscard]] bool every_log_read(const StatsRun& run);

// The report: text for people, or JSON for monitoring.
std::string stats_text(const StatsRun& run, const StatsOptions& options);
std::string stats_json(const StatsRun& run, const StatsOptions& options);
