/*
 * Checks updater settings, describes them for a command line, and writes and loads them as JSON.
 * Most functions loop over the shared settings_keys table and reach each value through the entry's
 * member pointer, so the entry's kind decides which rules apply. diagnose_config checks new
 * settings and stops at the first problem, while diagnose_deployed_settings collects problems from
 * a smaller set of rules. An empty string means that nothing is wrong.
 */
#include "publish/rules/settings.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "publish/platform/file_io.h"
#include "publish/rules/keys.h"
#include "publish/text/text.h"
#include "publish/rules/windows_names.h"
#include "update/config.h"

namespace {

std::string joined(const std::vector<std::string>& folders) {
    std::string text;
    for (const std::string& folder : folders) text += folder + "\\";
    return text;
}

}  // namespace

// Compares folders resolved from the installation root, not the raw texts. The order of the checks
// matters: an empty text, a path out of the root and the root itself are settled before the
// updater's folder is looked at.
std::string diagnose_versions_dir(const std::string& versions_dir, const std::string& updater_dir) {
    const std::string quoted = json_string_literal(versions_dir);
    const char* const why =
        ": on every normal start the updater removes everything in versionsDir that is not the "
        "installed version";
    // The cleanup leaves a versionsDir at or above the updater's folder alone.
    const char* const left_alone =
        ": the updater's cleanup leaves a versionsDir at or above its own folder alone, so the "
        "version folders would lie among the installation's own files and old versions would "
        "never be removed";
    if (versions_dir.empty()) {
        return std::string("versionsDir is empty, that is the installation root") + left_alone;
    }
    std::vector<std::string> versions;
    if (!resolve_windows_path("", versions_dir, versions)) {
        return "versionsDir " + quoted +
               " leads out of the installation root (two folders above the updater)" + why +
               ", so it would delete the installation's neighbours (a folder holding the "
               "installation it leaves alone, and never removes an old version)";
    }
    // A text that is not empty can still resolve to no folder at all, which the first check does
    // not catch.
    if (versions.empty()) {
        return "versionsDir " + quoted + " is the installation root itself" + left_alone;
    }
    // Without an updater folder there is nothing to compare with, so only the checks on
    // versionsDir itself apply.
    if (updater_dir.empty()) return "";
    // This also proves that updater_dir resolves, to exactly two folders, which is why the result
    // of the next resolve can be ignored.
    if (std::string problem = diagnose_updater_dir(updater_dir); !problem.empty()) return problem;
    std::vector<std::string> updater;
    (void)resolve_windows_path("", updater_dir, updater);
    if (versions.size() <= updater.size() &&
        std::equal(versions.begin(), versions.end(), updater.begin())) {
        return "versionsDir " + quoted +
               (versions.size() == updater.size() ? " is the updater's own folder "
                                                  : " holds the updater's folder ") +
               json_string_literal(updater_dir) + " (" + joined(versions) + ")" + left_alone;
    }
    return "";
}

// Both a failed resolve and a depth other than two give the same message.
std::string diagnose_updater_dir(const std::string& updater_dir) {
    std::vector<std::string> folders;
    if (resolve_windows_path("", updater_dir, folders) && folders.size() == 2) return "";
    return "--updater-dir " + json_string_literal(updater_dir) +
           " is not two folders below the installation root (the updater takes the folder "
           "two levels above its own as the root), for example program\\bin\\";
}

std::string diagnose_app_name(const std::string& app_name) {
    if (app_name.find('\\') == std::string::npos) return "";
    return "appName " + json_string_literal(app_name) +
           " holds a backslash: the updater's single-instance lock is named after it and "
           "cannot be made with one, so two updaters could work on the installation at once";
}

namespace {

// Pairs a settings key with the words that describe it.
struct KeyWords {
    const char* key;
    SettingWords words;
};

// Entries are looked up by key, so their order is free, but each key must be spelled as in
// settings_keys. A new setting needs an entry here.
const KeyWords settings_words[] = {
    {"appName",
     {"NAME",
      "the application's display name; it names the single-instance lock and the window titles, "
      "so it may hold no backslash"}},
    {"currentVersion",
     {"FILE",
      "the installed version's manifest, written by the installer, relative to the updater's "
      "folder"}},
    {"patchVersion", {"FILE", "the staged package's manifest, relative to the updater's folder"}},
    {"tmpPatch", {"FILE", "the download target of a package, relative to the updater's folder"}},
    {"patch",
     {"FILE", "the staged installer, run at the next start, relative to the updater's folder"}},
    {"app", {"FILE", "the application the updater starts, relative to the updater's folder"}},
    {"versionsDir",
     {"DIR\\",
      "the folder of one subfolder per version, relative to the installation root (two folders "
      "above the updater), ending with a backslash"}},
    {"versionUrl", {"URL", "the version manifest's http:// or https:// URL"}},
    {"publicKey",
     {"PUBLIC.pem", "the RSA public key that packages must verify against (PEM text)"}},
};
// Compares only the number of entries, not their names.
static_assert(std::size(settings_words) == std::size(settings_keys),
              "words for every key of the settings");

}  // namespace

// A key without an entry gets two empty texts. The string_view makes the comparison one of
// characters, not of pointers.
SettingWords setting_words(const SettingKey& key) {
    for (const KeyWords& entry : settings_words)
        if (std::string_view(entry.key) == key.name) return entry.words;
    return {"", ""};
}

// Turns each ASCII capital into a hyphen and its small letter: versionsDir becomes versions-dir
// and publicKey becomes public-key.
std::string setting_option_name(const SettingKey& key) {
    std::string name;
    for (const char* c = key.name; *c != '\0'; ++c) {
        if (*c >= 'A' && *c <= 'Z') {
            name += '-';
            name += static_cast<char>(*c - 'A' + 'a');
        } else {
            name += *c;
        }
    }
    return name;
}

namespace {

// What is wrong with one key's value on its own, by what the value is.
std::string diagnose_setting(const SettingKey& key, const std::string& value,
                             const std::string& updater_dir) {
    const std::string name = key.name;
    switch (key.kind) {
        case SettingKind::name:
            if (value.empty()) return name + " is empty";
            return diagnose_app_name(value);
        case SettingKind::folder:
            // Runs before the general path rules so that an empty or misplaced versionsDir gets
            // the message that explains what the cleanup would do.
            if (std::string problem = diagnose_versions_dir(value, updater_dir); !problem.empty())
                return problem;
            // A folder must also meet the rules for a file path below; only the closing backslash
            // is asked of folders alone.
            [[fallthrough]];
        case SettingKind::file: {
            if (value.empty()) return name + " is empty";
            // Catches a path from the root of a drive, a network path and a drive letter, as in
            // \x, \\server\x and C:\x. The empty check above makes value[0] a real character.
            if (value[0] == '\\' || value[0] == '/' || value.find(':') != std::string::npos) {
                return name + " \"" + value +
                       "\" is not a relative path: the updater appends it to " +
                       (key.join == SettingJoin::root_directory ? "the installation root"
                                                                : "its own folder");
            }
            // Without the backslash, versions and 1.2 would join to versions1.2 instead of
            // versions\1.2.
            if (key.kind == SettingKind::folder && value.back() != '\\') {
                return name + " \"" + value +
                       "\" must end with a backslash (for example versions\\): the updater appends "
                       "the version name directly";
            }
            return "";
        }
        case SettingKind::url:
            if (!starts_with(value, "http://") && !starts_with(value, "https://"))
                return name + " \"" + value + "\" must be an http:// or https:// URL";
            return "";
        case SettingKind::public_key: {
            // The key size is an output the call requires; it is not used here.
            int modulus_bytes = 0;
            return diagnose_public_key(value, modulus_bytes);
        }
    }
    return "";
}

}  // namespace

// Reports the first problem in the order of settings_keys. The rules that compare two settings
// come last, when both values have passed on their own.
std::string diagnose_config(const UpdaterConfig& values, const std::string& updater_dir) {
    for (const SettingKey& key : settings_keys) {
        if (std::string problem = diagnose_setting(key, values.*key.field, updater_dir);
            !problem.empty()) {
            return problem;
        }
    }
    // The updater renames the download onto the installer and reads the
    // staged manifest beside the installed one: each pair must be two files.
    if (values.tmpPatch == values.patch) return "tmpPatch and patch must be different files";
    if (values.currentVersion == values.patchVersion) {
        return "currentVersion and patchVersion must be different files";
    }
    return "";
}

// Looks only at the name and folder kinds and goes on after a problem, so the result can hold
// several. Problems with files, the URL or the public key are not reported here.
std::vector<std::string> diagnose_deployed_settings(const UpdaterConfig& settings,
                                                    const std::string& updater_dir) {
    std::vector<std::string> problems;
    for (const SettingKey& key : settings_keys) {
        const std::string& value = settings.*key.field;
        std::string problem;
        // Only a backslash is a problem here; an empty name, which diagnose_config refuses,
        // passes.
        if (key.kind == SettingKind::name) problem = diagnose_app_name(value);
        if (key.kind == SettingKind::folder) {
            // config refuses an absolute one; one already deployed is
            // appended to the root all the same.
            problem = is_absolute_setting_path(value)
                          ? std::string(key.name) + " " + json_string_literal(value) +
                                " is not a relative path: the updater appends it to the "
                                "installation root (two folders above its own), so it names "
                                "no folder of its own there"
                          : diagnose_versions_dir(value, updater_dir);
        }
        if (!problem.empty()) problems.push_back(std::move(problem));
    }
    return problems;
}

// Takes its keys from the same table as the checks, so a setting added to settings_keys is written
// without a change here.
std::string config_document(const UpdaterConfig& values) {
    nlohmann::ordered_json document;
    for (const SettingKey& key : settings_keys) document[key.name] = values.*key.field;
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Loads through the updater's own load_config, so a file accepted here is one the updater accepts.
// On failure error is set and settings keeps its old contents.
bool load_settings(const std::string& path, UpdaterConfig& settings, std::string& error) {
    // Tested separately so that a missing file gets its own message instead of the one about the
    // JSON contents.
    if (!path_exists(path)) {
        error = "cannot read the settings " + path;
        return false;
    }
    if (load_config("", "", path) != 0) {
        // The message below spells out the number nine, so a changed key count stops the build
        // until the text is adapted.
        static_assert(std::size(settings_keys) == 9, "the message counts the keys");
        error = "the updater would not load " + path +
                " (it needs one JSON object with all nine keys as strings)";
        return false;
    }
    // load_config leaves its result in the global updater_config, so the values are copied out
    // here. A later load can then change the global without touching the caller's copy.
    settings = updater_config;
    return true;
}
