#pragma once

// The settings file as the publisher writes and checks it, and as the
// updater loads it.

#include <string>
#include <vector>

#include "update/config.h"

// The command-line option that sets a key of updater.cfg: the key's name
// with its words in lower case joined by "-" ("appName" is app-name).
std::string setting_option_name(const SettingKey& key);

// What `config --help` says of a key of updater.cfg.
struct SettingWords {
    const char* value_name;  // the option's value in a usage line
    const char* help;        // one sentence
};
// The words of a key of settings_keys; empty ones for a key the tool has no
// words for (its test sees that none is missing).
[[nodiscard]] SettingWords setting_words(const SettingKey& key);

// What is wrong with settings for the updater, first found, or empty. With
// the updater's folder relative to the root (or empty when not known).
std::string diagnose_config(const UpdaterConfig& values, const std::string& updater_dir);

// What makes deployed settings fail although the updater loads them: an
// appName the lock cannot take, a versionsDir the cleanup would empty wrongly.
std::vector<std::string> diagnose_deployed_settings(const UpdaterConfig& settings,
                                                    const std::string& updater_dir);

// The settings file, every key in the table's order.
std::string config_document(const UpdaterConfig& values);

// Why versionsDir (relative to the installation root) would make the cleanup
// delete what it must not: empty, the root, above or beside it, or, with the
// updater's folder relative to the root, that folder or a parent of it.
// Empty when nothing is wrong.
std::string diagnose_versions_dir(const std::string& versions_dir, const std::string& updater_dir);

// Why the updater's folder (relative to the installation root, as
// --updater-dir gives it) is not two folders below the root, or empty.
std::string diagnose_updater_dir(const std::string& updater_dir);

// Why appName cannot name the single-instance lock, or empty.
std::string diagnose_app_name(const std::string& app_name);

// The settings as the updater loads them (all nine keys or nothing), raw: the
// values as written. False with error set when the updater would not load
// the file.
[[nodiscard]] bool load_settings(const std::string& path, UpdaterConfig& settings,
                                 std::string& error);
