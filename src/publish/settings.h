#pragma once

// The settings file as the publisher writes and checks it, and as the
// updater loads it.

#include <string>

#include "updater_config.h"

// The settings a `config` command writes, in the file's key order.
struct ConfigValues {
    std::string appName, currentVersion, patchVersion, tmpPatch, patch, app, versionsDir,
        versionUrl, publicKey;
    // Not written: the updater's folder relative to the root, when known.
    std::string updater_dir;
};

// What is wrong with the values for the updater, or empty when nothing is.
std::string diagnose_config(const ConfigValues& values);
std::string config_document(const ConfigValues& values);

// Why versionsDir (relative to the installation root) would make the cleanup
// delete what it must not: empty, the root, above or beside it, or, with the
// updater's folder relative to the root, that folder or a parent of it.
// Empty when nothing is wrong.
std::string diagnose_versions_dir(const std::string& versions_dir, const std::string& updater_dir);

// Why appName cannot name the single-instance lock, or empty.
std::string diagnose_app_name(const std::string& app_name);

// The settings as the updater loads them (all nine keys or nothing), raw: the
// values as written. False with error set when the updater would not load
// the file.
[[nodiscard]] bool load_settings(const std::string& path, UpdaterConfig& settings,
                                 std::string& error);
