#pragma once

// The findings every job reports (check, rehearse): one line each, with a
// level and a stable id, and the verdict they come to.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One line of a report.
struct Finding {
    enum Level { ok, note, warning, error } level = ok;
    std::string id;       // stable, for scripts: "manifest.status", "package.length", ...
    std::string message;  // one line
};

// Whether any of the findings is an error.
[[nodiscard]] inline bool has_error(const std::vector<Finding>& findings) {
    for (const Finding& finding : findings)
        if (finding.level == Finding::error) return true;
    return false;
}

// check's report: its findings and what it met on the way.
struct Report {
    std::vector<Finding> findings;
    std::string version;
    int manifest_status = -1, package_status = -1;
    std::int64_t manifest_bytes = -1, package_bytes = -1;
    bool staged = false;  // the updater would stage the package (before any error is counted)

    void add(Finding::Level level, std::string id, std::string message) {
        findings.push_back({level, std::move(id), std::move(message)});
    }
    void add(Finding finding) { findings.push_back(std::move(finding)); }
    [[nodiscard]] bool has_error() const { return ::has_error(findings); }
};

// A report's last line and exit: whether it passed, and in words.
struct Verdict {
    bool passed = false;
    std::string text;
};
