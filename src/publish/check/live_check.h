#pragma once

// check: the live release as an updater with these settings meets it, as
// findings of one line each.

#include <cstdint>
#include <string>
#include <vector>

#include "net/fetch.h"
#include "publish/report/finding.h"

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
Verdict verdict_of(const Report& report, const CheckOptions& options);
