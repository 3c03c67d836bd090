#pragma once

#include <cstdint>
#include <string>

// One version manifest: what the server publishes at versionUrl, what the
// currentVersion file holds, and what patchVersion keeps for a staged package.
struct VersionManifest {
    std::string version;
    std::string fullPackageUrl;
    std::string fullPackageSignature;
    std::int32_t rollStartTimestamp = 0;
    std::int32_t rollLength = 0;
    bool silent = true;
};

// The installed version's manifest (read from currentVersion at start).
extern VersionManifest installed_manifest;
// The manifest of the update being staged or installed in this run.
extern VersionManifest update_manifest;
