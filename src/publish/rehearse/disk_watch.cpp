/*
 * Finds what changed between two moments by comparing values: file snapshots through
 * written_since, and registry text through the key sets of registry_keys. is_reported_key then
 * decides which keys matter. Nothing is kept between calls, so the caller holds the earlier state.
 */
#include "publish/rehearse/disk_watch.h"

#include "publish/rules/windows_names.h"

namespace fs = std::filesystem;

namespace {

bool begins_with_folded(const std::string& key, const std::string& start) {
    return key.size() >= start.size() && same_windows_name(key.substr(0, start.size()), start);
}

}  // namespace

bool is_below_any(const std::string& path, const std::vector<std::string>& allowed_paths) {
    for (const std::string& prefix : allowed_paths) {
        // The character after the prefix must be a separator: "/a/b" covers "/a/b/c" but not
        // "/a/bc".
        if (path.compare(0, prefix.size(), prefix) == 0 &&
            (path.size() == prefix.size() || path[prefix.size()] == '/' ||
             path[prefix.size()] == '\\'))
            return true;
    }
    return false;
}

Snapshot take_snapshot(const std::vector<std::string>& folders,
                       const std::vector<std::string>& allowed_paths) {
    Snapshot snapshot;
    for (const std::string& folder : folders) {
        std::error_code error;
        fs::recursive_directory_iterator walk(fs::u8path(folder), error), end;
        for (; !error && walk != end; walk.increment(error)) {
            const std::string path = walk->path().u8string();
            if (is_below_any(path, allowed_paths)) {
                // Skips the whole allowed subtree; continue alone would pass over the folder and
                // still visit its contents.
                if (walk->is_directory(error)) walk.disable_recursion_pending();
                continue;
            }
            std::error_code ignored;
            if (!walk->is_regular_file(ignored)) continue;
            snapshot[path] = {walk->file_size(ignored), walk->last_write_time(ignored)};
        }
    }
    return snapshot;
}

// Walks only the later snapshot, so deleted files are not reported.
std::vector<std::string> written_since(const Snapshot& before, const Snapshot& after) {
    std::vector<std::string> written;
    for (const auto& [path, state] : after) {
        const auto earlier = before.find(path);
        if (earlier == before.end() || earlier->second != state) written.push_back(path);
    }
    return written;
}

std::set<std::string> registry_keys(const std::string& text) {
    std::set<std::string> keys;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.size() > 2 && line[0] == '[') {
            const std::size_t close = line.find(']');
            std::string key;
            for (std::size_t i = 1; i < close && close != std::string::npos; ++i) {
                key += line[i];
                // Skips the second backslash of a pair, so "[Software\\A\\B] 1700000000" gives
                // Software\A\B; the text after the bracket is ignored.
                if (line[i] == '\\' && i + 1 < close && line[i + 1] == '\\') ++i;
            }
            keys.insert(key);
        }
        start = end + 1;
    }
    return keys;
}

bool is_reported_key(const std::string& key) {
    // The trailing backslash matters: Software\WineApp is not taken for one of Wine's own keys.
    if (!begins_with_folded(key, "Software\\") || begins_with_folded(key, "Software\\Wine\\") ||
        same_windows_name(key, "Software\\Wine"))
        return false;
    if (!begins_with_folded(key, "Software\\Microsoft\\") && !same_windows_name(key, "Software\\Microsoft"))
        return true;
    // Uninstall ends in a backslash, so only entries below it count, while the Run key matches by
    // itself.
    for (const char* kept : {"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\",
                             "Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                             "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"})
        if (begins_with_folded(key, kept)) return true;
    return false;
}
