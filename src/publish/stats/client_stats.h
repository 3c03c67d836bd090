#pragma once

// What the access logs say about the clients of one release channel:
// manifest requests, package downloads complete or cut short, ranges, and the
// failures on the release's URLs, per day; every line accounted for.

#include <cstdint>
#include <functional>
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
    std::vector<std::int64_t> manifest_sizes;  // of the published manifests, when given
    bool releases_given = false;
};

// versionUrl's path and folder; packages empty.
ReleaseUrls release_urls_of(const std::string& version_url);

// How far the log may make the counts grow: a hostile log (every line a new
// 404 path, every line a new day) is counted, not remembered line by line.
struct StatsLimits {
    std::size_t max_keys_per_day = 1000;  // packages, and failures by (status, path)
    std::size_t max_keys = 100000;        // the same over all days together
    std::size_t max_days = 3700;          // about ten years
    std::size_t max_key_bytes = 256;      // a longer path is kept cut, with "..."
};

// One download as the host's own log tells it.
enum class Download { complete, cut_short, range, not_modified, unknown, failed };
// package_size: the release's package, or -1 (then the host's object size,
// when it logs one).
[[nodiscard]] Download download_outcome(const LogRecord& record, std::int64_t package_size);

struct PackageCounts {
    std::string version;
    std::int64_t size = -1;
    std::int64_t complete = 0;      // every byte sent
    std::int64_t cut_short = 0;     // fewer bytes, or the host says the client went away
    std::int64_t ranges = 0;        // 206: a part, whose whole the log cannot tell
    std::int64_t not_modified = 0;  // 304: the client's copy is current
    std::int64_t unknown = 0;       // 200 of a package whose size is not known
};

struct DayStats {
    std::int64_t manifest_requests = 0;
    std::map<int, std::int64_t> manifest_statuses;  // 0: no answer sent (CloudFront's 000)
    // 200 answers whose size matches no published manifest: an HTML page
    // or another file served at the manifest's URL.
    std::int64_t not_a_manifest = 0;
    std::int64_t manifest_cut_short = 0;  // 200, but the host says it did not reach the client
    std::map<std::string, PackageCounts, std::less<>> packages;    // by file name
    std::map<std::pair<int, std::string>, std::int64_t> failures;  // (status, path) -> count
    // Requests beyond max_keys_per_day distinct packages or failures, counted together.
    std::int64_t other_packages = 0;
    std::int64_t other_failures = 0;
};

struct ClientStats {
    std::map<int, DayStats> days;  // 20261219 -> ...
    // Every line is exactly one of these.
    std::int64_t lines = 0;
    std::int64_t header_lines = 0;    // format headers and blank lines
    std::int64_t unparsed_lines = 0;  // in no known format, or an impossible date
    std::int64_t overlong_lines = 0;  // longer than the bound, skipped unread
    std::int64_t other_requests = 0;  // not a GET of the release's URLs
    std::int64_t other_days = 0;      // requests on days beyond max_days
    std::int64_t counted = 0;         // in days
    std::int64_t kept_keys = 0;       // packages and failures kept, over all days
};

// Counts one request into stats.
void add_request(ClientStats& stats, const ReleaseUrls& urls, const StatsLimits& limits,
                 const LogRecord& record);
