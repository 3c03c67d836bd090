#pragma once

#include <istream>
#include <string>

#include <nlohmann/json.hpp>

#include "updater_config.h"

// How a JSON read ended: read, or the parser's refusal.
enum class JsonFailure {
    none,
    not_json,             // a syntax error, an empty text, a document cut short
    number_out_of_range,  // a number too large for a double (1e400)
};

// Reads one JSON document from the stream. Never fails: on a parse error the
// partly built value is returned emptied (an object becomes {}, a number 0).
// Text after the first complete value is not read.
nlohmann::json read_json(std::istream& stream);
// The same, saying why the parser stopped; message gets the parser's own
// text (which quotes the document's bytes) or is cleared.
nlohmann::json read_json(std::istream& stream, JsonFailure& failure, std::string& message);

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

// One key of updater.cfg. The loader iterates this table, and so do the
// publisher's tool's `config` command, its options (named as the keys) and its
// checks: it is the one list of the keys.
struct SettingKey {
    const char* name;  // the JSON key
    std::string UpdaterConfig::*field;
    SettingJoin join;
    SettingKind kind;
    const char* value_name;  // the option's value in a usage line
    const char* help;        // one sentence for --help
};

// Every key, in the order in which the loader reads and stores them and the
// file lists them.
inline constexpr SettingKey settings_keys[] = {
    {"appName", &UpdaterConfig::appName, SettingJoin::none, SettingKind::name, "NAME",
     "the application's display name; it names the single-instance lock and the window titles, "
     "so it may hold no backslash"},
    {"currentVersion", &UpdaterConfig::currentVersion, SettingJoin::executable_directory,
     SettingKind::file, "FILE",
     "the installed version's manifest, written by the installer, relative to the updater's "
     "folder"},
    {"patchVersion", &UpdaterConfig::patchVersion, SettingJoin::executable_directory,
     SettingKind::file, "FILE", "the staged package's manifest, relative to the updater's folder"},
    {"tmpPatch", &UpdaterConfig::tmpPatch, SettingJoin::executable_directory, SettingKind::file,
     "FILE", "the download target of a package, relative to the updater's folder"},
    {"patch", &UpdaterConfig::patch, SettingJoin::executable_directory, SettingKind::file, "FILE",
     "the staged installer, run at the next start, relative to the updater's folder"},
    {"app", &UpdaterConfig::app, SettingJoin::executable_directory, SettingKind::file, "FILE",
     "the application the updater starts, relative to the updater's folder"},
    {"versionsDir", &UpdaterConfig::versionsDir, SettingJoin::root_directory, SettingKind::folder,
     "DIR\\",
     "the folder of one subfolder per version, relative to the installation root (two folders "
     "above the updater), ending with a backslash"},
    {"versionUrl", &UpdaterConfig::versionUrl, SettingJoin::none, SettingKind::url, "URL",
     "the version manifest's http:// or https:// URL"},
    {"publicKey", &UpdaterConfig::publicKey, SettingJoin::none, SettingKind::public_key,
     "PUBLIC.pem", "the RSA public key that packages must verify against (PEM text)"},
};

// Fills updater_config from the settings file at config_path. Returns 0 when
// all nine keys were read as strings, -1 otherwise; fields read before a
// failure keep their new values.
[[nodiscard]] int load_config(std::string rootDir, std::string executable_directory,
                              std::string config_path);
