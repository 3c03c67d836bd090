/*
 * Matches parsed log records against the decoded URLs of one release channel and adds them to
 * per-day counts. release_urls_of prepares the URLs, and packages and manifest sizes, when known,
 * must be filled in before records are added. add_request then decodes the target, classes it as
 * manifest, package or failure, finds the day and counts. Days, failures and packages get their
 * slots from bounded_slot, so past a limit requests go to the other_ counters and no new key is
 * stored.
 */
#include "publish/stats/client_stats.h"

#include <algorithm>

#include "publish/text/text.h"
#include "publish/text/url.h"

namespace {

// Matches the whole path, query included. The pointer leads into urls.packages and holds only
// while that vector is unchanged.
const ReleasePackage* package_at(const ReleaseUrls& urls, std::string_view path) {
    for (const ReleasePackage& package : urls.packages)
        if (package.path == path) return &package;
    return nullptr;
}

// The query goes first, so a slash inside it is not taken for a folder: "/updates/a.exe?x=/b"
// gives "a.exe".
std::string_view file_name_of_path(std::string_view path) {
    const std::string_view plain = path.substr(0, path.find('?'));
    const std::size_t slash = plain.rfind('/');
    return slash == std::string_view::npos ? plain : plain.substr(slash + 1);
}

// A key from the log, at most limit bytes of it.
std::string bounded_key(std::string_view text, std::size_t limit) {
    // A cut key is limit + 3 bytes long, and long texts with the same first limit bytes share one
    // key.
    if (text.size() <= limit) return std::string(text);
    return std::string(text.substr(0, limit)) + "...";
}

// The slot of key in map, or null when the map holds limit keys and not this
// one, or when the whole run keeps its limit of keys (kept counts them).
template <typename Map, typename Key>
typename Map::mapped_type* bounded_slot(Map& map, const Key& key, std::size_t limit,
                                        std::int64_t* kept = nullptr,
                                        std::size_t kept_limit = 0) {
    // Looked up before the limits are tested, so a key already held goes on counting when the map
    // is full.
    const auto found = map.find(key);
    if (found != map.end()) return &found->second;
    if (map.size() >= limit) return nullptr;
    if (kept != nullptr) {
        // kept rises only when a key is about to be inserted, so it matches the number of keys
        // stored over all days.
        if (static_cast<std::size_t>(*kept) >= kept_limit) return nullptr;
        ++*kept;
    }
    return &map.emplace(typename Map::key_type(key), typename Map::mapped_type{}).first->second;
}

}  // namespace

ReleaseUrls release_urls_of(const std::string& version_url) {
    ReleaseUrls urls;
    // Decoded the same way as the targets in add_request, which makes a plain == enough there.
    urls.manifest = percent_decoded(url::target(version_url));
    const std::string path = urls.manifest.substr(0, urls.manifest.find('?'));
    // "/updates/version.json" gives "/updates/". Without a slash, npos + 1 is 0 and the folder is
    // empty.
    urls.folder = path.substr(0, path.rfind('/') + 1);
    return urls;
}

Download download_outcome(const LogRecord& record, std::int64_t package_size) {
    // 000 (CloudFront) and 499 (nginx): the client closed the connection first.
    if (record.status == 0 || record.status == 499) return Download::cut_short;
    if (record.status == 206) return Download::range;
    if (record.status == 304) return Download::not_modified;
    if (record.status != 200) return Download::failed;
    // Tested after the statuses, so it changes the outcome of a 200 only.
    if (record.edge_error) return Download::cut_short;
    // The release's own size goes before the one the host logged.
    const std::int64_t size = package_size >= 0 ? package_size : record.object_size;
    if (size < 0 || record.bytes < 0) return Download::unknown;
    return record.bytes >= size ? Download::complete : Download::cut_short;
}

// Each call raises exactly one of other_requests, other_days and counted, which the line totals of
// ClientStats depend on.
void add_request(ClientStats& stats, const ReleaseUrls& urls, const StatsLimits& limits,
                 const LogRecord& record) {
    // Most targets are plain paths: only the others are decoded, into a copy.
    std::string decoded;
    // path may come to point into decoded, which is why decoded is declared outside the block
    // below.
    std::string_view path = record.target;
    if (path.find('%') != std::string_view::npos || path.find("://") != std::string_view::npos) {
        decoded = percent_decoded(url::target(std::string(path)));
        path = decoded;
    }
    const bool is_manifest = path == urls.manifest;
    const ReleasePackage* known = urls.releases_given ? package_at(urls, path) : nullptr;
    const std::string_view plain = path.substr(0, path.find('?'));
    // The folder itself and paths ending in a slash are not files. Files in subfolders, such as
    // "/updates/old/a.exe", are in.
    const bool in_folder = plain.size() > urls.folder.size() &&
                           plain.compare(0, urls.folder.size(), urls.folder) == 0 &&
                           plain.back() != '/';
    // Once the release files are given, only listed paths are packages; before that, any file in
    // the folder is.
    const bool is_package = !is_manifest && (known != nullptr || (!urls.releases_given && in_folder));
    const bool is_failure = record.status >= 300 && record.status != 304 && record.status != 499;
    // A failure beside the packages (an old version's package gone) is the
    // release's too.
    if (record.method != "GET" || (!is_manifest && !is_package && !(in_folder && is_failure))) {
        ++stats.other_requests;
        return;
    }
    // Taken only after the test above, so unrelated requests cannot use up max_days.
    DayStats* day = bounded_slot(stats.days, record.day, limits.max_days);
    if (day == nullptr) {
        ++stats.other_days;
        return;
    }
    ++stats.counted;
    if (is_failure) {
        // The key has the status and the path with its query: a 403 and a 404 of one path are two
        // entries. A failed manifest request is counted here and again in manifest_statuses.
        if (std::int64_t* count =
                bounded_slot(day->failures,
                             std::make_pair(record.status, bounded_key(path, limits.max_key_bytes)),
                             limits.max_keys_per_day, &stats.kept_keys, limits.max_keys))
            ++*count;
        else
            ++day->other_failures;
    }
    if (is_manifest) {
        ++day->manifest_requests;
        ++day->manifest_statuses[record.status];
        if (record.status == 200 && record.edge_error) ++day->manifest_cut_short;
        // Where the logged bytes include headers, only the Content-Length can equal a file's size;
        // when that is unlogged, the value is negative and the check is skipped.
        const std::int64_t body = record.bytes_with_headers ? record.content_length : record.bytes;
        if (record.status == 200 && !urls.manifest_sizes.empty() && body >= 0 &&
            std::find(urls.manifest_sizes.begin(), urls.manifest_sizes.end(), body) ==
                urls.manifest_sizes.end())
            ++day->not_a_manifest;
        return;
    }
    if (!is_package) return;
    const Download outcome = download_outcome(record, known != nullptr ? known->size : -1);
    // Leaves before a slot is taken, so a missing file does not use up a package key.
    if (outcome == Download::failed) return;
    const std::string_view name = known != nullptr ? std::string_view(known->file_name)
                                                   : file_name_of_path(path);
    // A short name is looked up as a view and copied only when it is new; a long one must first be
    // built as its cut key.
    PackageCounts* counts =
        name.size() <= limits.max_key_bytes
            ? bounded_slot(day->packages, name, limits.max_keys_per_day, &stats.kept_keys,
                           limits.max_keys)
            : bounded_slot(day->packages, bounded_key(name, limits.max_key_bytes),
                           limits.max_keys_per_day, &stats.kept_keys, limits.max_keys);
    if (counts == nullptr) {
        ++day->other_packages;
        return;
    }
    // A listed package sets its version and size each time; for others the first object size the
    // host logs stays.
    if (known != nullptr) {
        counts->version = known->version;
        counts->size = known->size;
    } else if (counts->size < 0 && record.object_size >= 0) {
        counts->size = record.object_size;
    }
    switch (outcome) {
    case Download::complete: ++counts->complete; break;
    case Download::cut_short: ++counts->cut_short; break;
    case Download::range: ++counts->ranges; break;
    case Download::not_modified: ++counts->not_modified; break;
    case Download::unknown: ++counts->unknown; break;
    case Download::failed: break;
    }
}
