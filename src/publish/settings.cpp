/*
 * Checks settings values for the updater, writes them as JSON and loads a settings file through
 * the updater's own loader. diagnose_config runs its checks in a fixed order and returns the first
 * problem as a sentence, or an empty string; some later checks rely on earlier ones having passed.
 * Folders are compared as lists of lower-case names with "." and ".." applied, so that two
 * spellings of one folder are equal. load_settings takes its result from the global
 * updater_config, which the loader shares with other code.
 */
#include "publish/settings.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "publish/file_io.h"
#include "publish/keys.h"
#include "publish/text.h"
#include "update/config.h"

namespace {

// The folders of a relative path after "." and ".." are applied, as Windows
// resolves them; false when the path climbs above its starting point.
bool resolve_relative(const std::string& path, std::vector<std::string>& folders) {
    // Example: "a\..\Bin. \" pushes a, takes it off again, and ends with the single folder bin.
    folders.clear();
    std::string part;
    const auto step = [&]() {
        // Windows drops trailing dots and blanks from a folder name: "bin." and
        // "bin " open "bin".
        if (part != "." && part != "..") {
            while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
        }
        if (part.empty() || part == ".") {
            // nothing
        } else if (part == "..") {
            // A path that leaves its starting point is refused here even if it would come back,
            // because the name of the folder above is not known.
            if (folders.empty()) return false;
            folders.pop_back();
        } else {
            folders.push_back(lower_ascii(part));
        }
        part.clear();
        return true;
    };
    for (const char c : path) {
        if (c == '\\' || c == '/') {
            if (!step()) return false;
        } else {
            part += c;
        }
    }
    // The last part has no separator behind it and needs its own step; after a trailing backslash
    // it is empty and adds nothing.
    return step();
}

std::string joined(const std::vector<std::string>& folders) {
    std::string text;
    for (const std::string& folder : folders) text += folder + "\\";
    return text;
}

}  // namespace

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
    // Resolved from the installation root, so a single leading ".." is already outside it.
    if (!resolve_relative(versions_dir, versions)) {
        return "versionsDir " + quoted +
               " leads out of the installation root (two folders above the updater)" + why +
               ", so it would delete the installation's neighbours (a folder holding the "
               "installation it leaves alone, and never removes an old version)";
    }
    // Reached by paths that are not empty but lead nowhere, such as ".\" or "versions\..".
    if (versions.empty()) {
        return "versionsDir " + quoted + " is the installation root itself" + left_alone;
    }
    // Without the updater's folder the overlap below cannot be judged, so an empty answer then
    // says only that versionsDir lies below the root.
    if (updater_dir.empty()) return "";
    std::vector<std::string> updater;
    if (!resolve_relative(updater_dir, updater) || updater.size() != 2) {
        return "--updater-dir " + json_string_literal(updater_dir) +
               " is not two folders below the installation root (the updater takes the folder "
               "two levels above its own as the root), for example program\\bin\\";
    }
    // Tests whether versionsDir is a leading part of the updater's path. For program\bin, both
    // "program" and "program\bin" match, while "program\versions" differs in its second folder and
    // "program\bin\versions" is longer, so both pass. The size test must come first, or std::equal
    // could read past the end of updater.
    if (versions.size() <= updater.size() &&
        std::equal(versions.begin(), versions.end(), updater.begin())) {
        return "versionsDir " + quoted +
               (versions.size() == updater.size() ? " is the updater's own folder "
                                                  : " holds the updater's folder ") +
               json_string_literal(updater_dir) + " (" + joined(versions) + ")" + left_alone;
    }
    return "";
}

std::string diagnose_app_name(const std::string& app_name) {
    // Only the backslash is looked for. An empty name passes here, and diagnose_config refuses it
    // before it calls this.
    if (app_name.find('\\') == std::string::npos) return "";
    return "appName " + json_string_literal(app_name) +
           " holds a backslash: the updater's single-instance lock is named after it and "
           "cannot be made with one, so two updaters could work on the installation at once";
}

std::string diagnose_config(const ConfigValues& values) {
    // The order here is the order in which path problems are reported. The pointers refer into
    // values, so no string is copied.
    const std::pair<const char*, const std::string*> paths[] = {
        {"currentVersion", &values.currentVersion},
        {"patchVersion", &values.patchVersion},
        {"tmpPatch", &values.tmpPatch},
        {"patch", &values.patch},
        {"app", &values.app},
        {"versionsDir", &values.versionsDir},
    };
    if (values.appName.empty()) return "appName is empty";
    if (std::string problem = diagnose_app_name(values.appName); !problem.empty()) return problem;
    // Runs before the loop over the paths, so an empty versionsDir gets this fuller explanation
    // instead of the plain "is empty".
    if (std::string problem = diagnose_versions_dir(values.versionsDir, values.updater_dir);
        !problem.empty()) {
        return problem;
    }
    for (const auto& [key, value] : paths) {
        const std::string name = key;
        if (value->empty()) return name + " is empty";
        // The test for an empty value above makes the look at the first character valid. A colon
        // is refused at any place, not only after a drive letter.
        if ((*value)[0] == '\\' || (*value)[0] == '/' || value->find(':') != std::string::npos) {
            return name + " \"" + *value +
                   "\" is not a relative path: the updater appends it to its own folder";
        }
    }
    // back() needs a string that is not empty, which the checks above ensure. Without the
    // backslash, "versions" and version 1.4 would join to "versions1.4".
    if (values.versionsDir.back() != '\\') {
        return "versionsDir \"" + values.versionsDir +
               "\" must end with a backslash (for example versions\\): the updater appends the "
               "version name directly";
    }
    if (values.tmpPatch == values.patch) return "tmpPatch and patch must be different files";
    if (values.currentVersion == values.patchVersion) {
        return "currentVersion and patchVersion must be different files";
    }
    // An empty versionUrl is refused here too, as it has neither prefix.
    if (!starts_with(values.versionUrl, "http://") && !starts_with(values.versionUrl, "https://")) {
        return "versionUrl \"" + values.versionUrl + "\" must be an http:// or https:// URL";
    }
    int modulus_bytes = 0;
    // The key comes last, and its own check words the problem; the modulus size it hands back is
    // not needed here.
    return diagnose_public_key(values.publicKey, modulus_bytes);
}

std::string config_document(const ConfigValues& values) {
    // ordered_json keeps the keys in the order they are added, where plain nlohmann::json would
    // sort them by name.
    nlohmann::ordered_json document;
    document["appName"] = values.appName;
    document["currentVersion"] = values.currentVersion;
    document["patchVersion"] = values.patchVersion;
    document["tmpPatch"] = values.tmpPatch;
    document["patch"] = values.patch;
    document["app"] = values.app;
    document["versionsDir"] = values.versionsDir;
    document["versionUrl"] = values.versionUrl;
    document["publicKey"] = values.publicKey;
    // With the replace handler, bytes that are not UTF-8 are written as U+FFFD; the default
    // handler would throw. Such a value therefore does not come back from the file as it went in.
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

bool load_settings(const std::string& path, UpdaterConfig& settings, std::string& error) {
    // Tested apart from loading so that a wrong path gets its own message instead of the one about
    // missing keys.
    if (!path_exists(path)) {
        error = "cannot read the settings " + path;
        return false;
    }
    if (load_config("", "", path) != 0) {
        error = "the updater would not load " + path +
                " (it needs one JSON object with all nine keys as strings)";
        return false;
    }
    // Assigned only after a successful load, so on failure the caller's settings keep what they
    // held.
    settings = updater_config;
    return true;
}
