#pragma once

// check: the live release as an updater with these settings meets it, as
// findings of one line each.

#include <cstdint>
#include <string>
#include <vector>

#include "net/fetch.h"

// One line of check's report.
struct Finding {
    enum Level { ok, note, warning, error } level = ok;
    std::string id;       // stable, for scripts: "manifest.status", "package.length", ...
    std::string message;  // one line
};

struct Report {
    std::vector<Finding> findings;
    std::string version;
    int manifest_status = -1, package_status = -1;
    std::int64_t manifest_bytes = -1, package_bytes = -1;
    bool staged = false;  // the updater would stage the package (before any error is counted)

    void add(Finding::Level level, std::string id, std::string message) {
        findings.push_back({level, std::move(id), std::move(message)});
    }
    bool has_error() const {
        for (const Finding& finding : findings)
            if (finding.level == Finding::error) return true;
        return false;
    }
};

// What check is asked.
struct CheckOptions {
    std::string config;  // the settings file
    std::string installed;
    bool has_installed = false;  // without, checked as a first installation
    net::TransferBounds bounds;  // the updater's own unless --stall-seconds shortens the stall
    // The folder the release was published from: the live manifest and
    // package must be byte for byte its files.
    std::string release_dir;
    bool has_release = false;
    // The folder the previous release was published from (as release_dir):
    // its package's Authenticode signer, whose subject this one must keep.
    std::string previous_release_dir;
    bool has_previous_release = false;
    // The settings a rotation release ships, checked before it ships.
    std::string next_config;
    bool has_next_config = false;
    bool strict = false;  // a warning fails the check too
};

// Fetches the manifest at the settings' versionUrl and the package it names
// with the updater's transfer, and reads them with its reader and signature
// check. Error set when the settings cannot be loaded; the report ends early
// when an InterruptWatch sees Ctrl-C.
Report check_live_release(const CheckOptions& options, std::string& error);

// check's last line and exit: whether the release would be staged with nothing
// wrong (and, with strict, nothing to warn of), and in words.
struct Verdict {
    bool passed = false;
    std::string text;
};
Verdict verdict_of(const Report& report, const CheckOptions& options);
