#pragma once

// A release on the publisher's disk: the manifest a `manifest` command
// writes, and whether this updater would accept a package with its manifest.

#include <cstdint>
#include <string>
#include <vector>

// Why this updater would refuse a release, or empty when it accepts it.
struct ReleaseCheck {
    bool accepted = false;
    std::string version;                // of the manifest, when it could be read
    std::vector<std::string> reasons;   // why not, most telling first
    std::vector<std::string> warnings;  // accepted, but worth a look
};

// Checks a package against a manifest file and a public key text the way the
// updater does (its own read_manifest and verify_signature give the
// verdict), and explains a refusal.
ReleaseCheck check_release(const std::string& package_path, const std::string& manifest_path,
                           const std::string& public_key);

// The manifest a `manifest` command writes.
struct ManifestValues {
    std::string version, fullPackageUrl, fullPackageSignature;
    bool has_silent = false, silent = true;
    bool has_roll_start = false, has_roll_length = false;
    std::int32_t rollStartTimestamp = 0, rollLength = 0;
};
std::string manifest_document(const ManifestValues& values);

// Whether a version name can be published: one the updater reads (a plain
// directory name) and not empty.
bool is_publishable_version(const std::string& version);

// Why a version name that the updater reads is still wrong to publish (a
// trailing dot or blank Windows drops from the folder name, a leading
// blank), or empty.
std::string diagnose_version_spelling(const std::string& version);
