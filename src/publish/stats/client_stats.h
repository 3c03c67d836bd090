#pragma once

// What a web server's access log says about the clients of one release
// channel: manifest requests, package downloads complete or cut short, and
// the failures on the release's URLs, per day.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "publish/stats/access_log.h"

// One package a client may download: its URL path as the server sees it
// (percent-decoded), and its size when the release files are at hand.
struct ReleasePackage {
    std::string path;        // "/updates/Acme Notes 1.4.exe"
    std::string file_name;   // "Acme Notes 1.4.exe"
    std::string version;     // "1.4", or empty when unknown
    std::int64_t size = -1;  // -1: unknown
};

// The URLs of one release channel, percent-decoded.
struct ReleaseUrls {
    std::string manifest;  // versionUrl's path and query
    // Without the release files every other file under the manifest's
    // folder counts as a package of unknown size.
    std::string folder;                    // "/updates/"
    std::vector<ReleasePackage> packages;  // from the release files, when given
    bool releases_given = false;
};

// versionUrl's path and folder; packages empty.
ReleaseUrls release_urls_of(const std::string& version_url);

struct PackageCounts {
    std::string version;
    std::int64_t size = -1;
    std::int64_t complete = 0;   // 200 with every byte
    std::int64_t cut_short = 0;  // 200 with fewer bytes than the package has
    std::int64_t unknown = 0;    // 200 of a package whose size is not known
};

struct DayStats {
    std::int64_t manifest_requests = 0;
    std::map<int, std::int64_t> manifest_statuses;
    std::map<std::string, PackageCounts> packages;                 // by file name
    std::map<std::pair<int, std::string>, std::int64_t> failures;  // (status, path) -> count
};

struct ClientStats {
    std::map<std::string, DayStats> days;  // "2026-12-19" -> ...
    std::int64_t lines = 0;
    std::int64_t unparsed_lines = 0;
    std::int64_t other_requests = 0;  // not a GET of the release's URLs
};

// Counts one log line into stats.
void add_log_line(ClientStats& stats, const ReleaseUrls& urls, const std::string& line);

// The report: text for people, or JSON for monitoring.
std::string stats_text(const ClientStats& stats, const ReleaseUrls& urls);
std::string stats_json(const ClientStats& stats, const ReleaseUrls& urls);
