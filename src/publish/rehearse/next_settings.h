#pragma once

// The settings a release installs (its updater.cfg after the installer ran)
// against those the rehearsal started with: a release that removes them or
// installs ones the updater cannot use strands every client, and one that
// installs new ones (a key rotation) must reach a release with them.

#include <string>
#include <vector>

#include "publish/report/finding.h"
#include "update/config.h"

struct InstalledSettings {
    bool present = false;  // the file is there
    bool loads = false;    // the updater loads it
    UpdaterConfig values;
};

// The findings about what the installer left (ids "step3.settings..."), in
// the order a reader needs them; rotation is set when the settings changed
// and load, so that their release is to be checked.
[[nodiscard]] std::vector<Finding> installed_settings_findings(const UpdaterConfig& started,
                                                               const InstalledSettings& installed,
                                                               bool& rotation);

// Whether two settings differ in any of the nine keys.
[[nodiscard]] bool settings_differ(const UpdaterConfig& a, const UpdaterConfig& b);

// The new settings' release as check --next-config sees it: their versionUrl
// answers with a manifest the updater reads, and its package verifies with
// their key. Fetched live (the rehearsal's own server serves only the
// release); the files go to work_folder. The package is bounded by
// max_package_bytes. Ctrl-C (an InterruptWatch the caller holds) ends a
// fetch at once.
[[nodiscard]] std::vector<Finding> next_release_findings(const UpdaterConfig& next,
                                                         const std::string& work_folder,
                                                         long long max_package_bytes);
