#pragma once

#include <string>

#include "updater_config.h"

// How load_config forms a setting's value from what the file holds.
enum class SettingJoin {
    none,                  // taken as written
    executable_directory,  // appended to the updater's folder
    root_directory,        // appended to the installation root
};

// What a setting's value is, for the tools that write and check one.
enum class SettingKind {
    name,        // a display name
    file,        // a file, relative to the updater's folder
    folder,      // a folder, relative to the root, ending with a backslash
    url,         // an http:// or https:// URL
    public_key,  // PEM text of an RSA public key
};

// One key of updater.cfg: its name and what kind of value it holds. The
// loader iterates this table, and so do the publisher's tool's `config`
// command, its options (named as the keys) and its checks: it is the one list
// of the keys. The words the tool says of each live in the tool.
struct SettingKey {
    const char* name;  // the JSON key
    std::string UpdaterConfig::*field;
    SettingJoin join;
    SettingKind kind;
};

// Every key, in the order in which the loader reads and stores them and the
// file lists them.
inline constexpr SettingKey settings_keys[] = {
    {"appName", &UpdaterConfig::appName, SettingJoin::none, SettingKind::name},
    {"currentVersion", &UpdaterConfig::currentVersion, SettingJoin::executable_directory,
     SettingKind::file},
    {"patchVersion", &UpdaterConfig::patchVersion, SettingJoin::executable_directory,
     SettingKind::file},
    {"tmpPatch", &UpdaterConfig::tmpPatch, SettingJoin::executable_directory, SettingKind::file},
    {"patch", &UpdaterConfig::patch, SettingJoin::executable_directory, SettingKind::file},
    {"app", &UpdaterConfig::app, SettingJoin::executable_directory, SettingKind::file},
    {"versionsDir", &UpdaterConfig::versionsDir, SettingJoin::root_directory, SettingKind::folder},
    {"versionUrl", &UpdaterConfig::versionUrl, SettingJoin::none, SettingKind::url},
    {"publicKey", &UpdaterConfig::publicKey, SettingJoin::none, SettingKind::public_key},
};

// Fills updater_config from the settings file at config_path. Returns 0 when
// all nine keys were read as strings, -1 otherwise; fields read before a
// failure keep their new values.
[[nodiscard]] int load_config(std::string rootDir, std::string executable_directory,
                              std::string config_path);
