#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "publish/file_io.h"
#include "publish/keys.h"
#include "publish/publish.h"
#include "update/config.h"
#include "update/manifest.h"
#include "verify/signature.h"

namespace {

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

const char* json_type_name(const nlohmann::json& value) { return value.type_name(); }

// Why the updater's manifest reader refuses the document, in words.
std::string diagnose_manifest(const std::string& bytes) {
    {
        std::istringstream stream(bytes);
        nlohmann::json value;
        try {
            stream >> value;
        } catch (const nlohmann::json::exception& e) {
            return std::string("the manifest is not valid JSON (") + e.what() + ")";
        }
    }
    std::istringstream stream(bytes);
    const nlohmann::json document = read_json(stream);
    if (!document.is_object()) {
        return std::string("the manifest's top level is ") + json_type_name(document) +
               ", not an object";
    }
    if (document.empty()) return "the manifest is an empty object";
    for (const char* key : {"version", "fullPackageUrl", "fullPackageSignature"}) {
        const auto found = document.find(key);
        if (found == document.end()) return std::string("the manifest has no \"") + key + "\"";
        if (!found->is_string()) {
            return std::string("the manifest's \"") + key + "\" is " + json_type_name(*found) +
                   ", not a string";
        }
    }
    const std::string version = document["version"].get<std::string>();
    if (!is_plain_version_name(version)) {
        return "the manifest's version " + nlohmann::json(version).dump() +
               " is refused: a version names one directory inside versionsDir, so it may not hold "
               "\\ / : or control characters, nor be . or ..";
    }
    for (const char* key : {"rollStartTimestamp", "rollLength"}) {
        const auto found = document.find(key);
        if (found != document.end() && !found->is_number() && !found->is_boolean()) {
            return std::string("the manifest's \"") + key + "\" is " + json_type_name(*found) +
                   ", not a number";
        }
    }
    const auto silent = document.find("silent");
    if (silent != document.end() && !silent->is_boolean()) {
        return std::string("the manifest's \"silent\" is ") + silent->dump() +
               ", not true or false";
    }
    return "the updater's manifest reader refuses the manifest";
}

// The file name at the end of a URL, without query or fragment.
std::string url_file_name(const std::string& url) {
    const std::string path = url.substr(0, url.find_first_of("?#"));
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string path_file_name(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void explain_refusal(ReleaseCheck& check, const VersionManifest& manifest,
                     const std::string& package_path, const std::string& public_key) {
    int modulus_bytes = 0;
    if (std::string problem = diagnose_public_key(public_key, modulus_bytes); !problem.empty()) {
        check.reasons.push_back(problem);
        return;
    }
    const std::string& signature = manifest.fullPackageSignature;
    if (std::string problem = diagnose_signature_text(signature, modulus_bytes); !problem.empty()) {
        check.reasons.push_back(problem);
        return;
    }
    std::vector<unsigned char> bytes;
    if (!decode_base64_strict(signature, bytes)) {
        check.reasons.push_back("the signature is not base64");
        return;
    }
    const unique_pkey key = read_public_key(public_key);
    std::string problem = diagnose_signature_crypto(key.get(), bytes, package_path);
    if (problem.empty()) problem = "the updater's signature check refuses the package";
    check.reasons.push_back(problem);
}

}  // namespace

std::string explain_manifest_refusal(const std::string& bytes) { return diagnose_manifest(bytes); }

std::string explain_signature_refusal(const std::string& signature, const std::string& package_path,
                                      const std::string& public_key) {
    ReleaseCheck check;
    VersionManifest manifest;
    manifest.fullPackageSignature = signature;
    explain_refusal(check, manifest, package_path, public_key);
    return check.reasons.empty() ? "the updater's signature check refuses the package"
                                 : check.reasons.front();
}

std::string json_string_literal(const std::string& text) { return nlohmann::json(text).dump(); }

bool is_publishable_version(const std::string& version) {
    return !version.empty() && is_plain_version_name(version);
}

std::string diagnose_version_spelling(const std::string& version) {
    if (version.empty()) return "";
    const char last = version.back();
    if (last == ' ' || last == '.') {
        return "the version " + json_string_literal(version) + " ends with " +
               (last == ' ' ? "a blank" : "a dot") +
               ": Windows drops it from a folder name, so the version's folder would be another "
               "spelling of " +
               json_string_literal(version.substr(0, version.find_last_not_of(" .") + 1)) +
               ", and a release of that name would be installed into the same folder";
    }
    if (version.front() == ' ') {
        return "the version " + json_string_literal(version) +
               " begins with a blank: write it without";
    }
    return "";
}

namespace {

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The folders of a relative path after "." and ".." are applied, as Windows
// resolves them; false when the path climbs above its starting point.
bool resolve_relative(const std::string& path, std::vector<std::string>& folders) {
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
    if (!resolve_relative(versions_dir, versions)) {
        return "versionsDir " + quoted +
               " leads out of the installation root (two folders above the updater)" + why +
               ", so it would delete the installation's neighbours (a folder holding the "
               "installation it leaves alone, and never removes an old version)";
    }
    if (versions.empty()) {
        return "versionsDir " + quoted + " is the installation root itself" + left_alone;
    }
    if (updater_dir.empty()) return "";
    std::vector<std::string> updater;
    if (!resolve_relative(updater_dir, updater) || updater.size() != 2) {
        return "--updater-dir " + json_string_literal(updater_dir) +
               " is not two folders below the installation root (the updater takes the folder "
               "two levels above its own as the root), for example program\\bin\\";
    }
    if (versions.size() <= updater.size() &&
        std::equal(versions.begin(), versions.end(), updater.begin())) {
        return "versionsDir " + quoted +
               (versions.size() == updater.size() ? " is the updater's own folder "
                                                  : " holds the updater's folder ") +
               json_string_literal(updater_dir) + " (" + joined(versions) + ")" + left_alone;
    }
    return "";
}

std::string percent_decoded(const std::string& url) {
    const auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string text;
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (url[i] == '%' && i + 2 < url.size() && hex(url[i + 1]) >= 0 && hex(url[i + 2]) >= 0) {
            text += static_cast<char>(hex(url[i + 1]) * 16 + hex(url[i + 2]));
            i += 2;
        } else {
            text += url[i];
        }
    }
    return text;
}

std::string diagnose_app_name(const std::string& app_name) {
    if (app_name.find('\\') == std::string::npos) return "";
    return "appName " + json_string_literal(app_name) +
           " holds a backslash: the updater's single-instance lock is named after it and "
           "cannot be made with one, so two updaters could work on the installation at once";
}

ReleaseCheck check_release(const std::string& package_path, const std::string& manifest_path,
                           const std::string& public_key) {
    ReleaseCheck check;
    std::string bytes;
    if (!read_whole_file(manifest_path, bytes)) {
        check.reasons.push_back("cannot read the manifest " + manifest_path);
        return check;
    }
    if (file_size(package_path) < 0) {
        check.reasons.push_back("cannot open the package " + package_path);
        return check;
    }

    // The verdict: the updater reads the server's bytes with read_manifest
    // and checks the downloaded file with verify_signature.
    VersionManifest manifest;
    std::istringstream manifest_stream(bytes);
    const bool manifest_ok = read_manifest(manifest, manifest_stream) == 0;
    bool signature_ok = false;
    if (manifest_ok) {
        check.version = manifest.version;
        ProgressFile package;
        if (!open_progress_file(package_path, "verifying", package)) {
            check.reasons.push_back("cannot open the package " + package_path);
            return check;
        }
        signature_ok = verify_signature(*package.stream, public_key, manifest.fullPackageSignature);
    }
    check.accepted = manifest_ok && signature_ok;

    if (!manifest_ok) {
        check.reasons.push_back(diagnose_manifest(bytes));
    } else if (!signature_ok) {
        explain_refusal(check, manifest, package_path, public_key);
    }

    if (manifest_ok) {
        if (manifest.version.empty()) {
            check.warnings.push_back(
                "the version is empty: the updater reads an empty version as "
                "\"nothing installed\"");
        }
        const std::string& url = manifest.fullPackageUrl;
        if (!starts_with(url, "http://") && !starts_with(url, "https://")) {
            check.warnings.push_back("fullPackageUrl " + nlohmann::json(url).dump() +
                                     " is not an http:// or https:// URL: the updater will not "
                                     "download it");
        } else if (percent_decoded(url_file_name(url)) != path_file_name(package_path)) {
            check.warnings.push_back(
                "fullPackageUrl names \"" + percent_decoded(url_file_name(url)) +
                "\", not this package's file name \"" + path_file_name(package_path) + "\"");
        }
    }
    return check;
}

std::string manifest_document(const ManifestValues& values) {
    nlohmann::ordered_json document;
    document["version"] = values.version;
    document["fullPackageUrl"] = values.fullPackageUrl;
    document["fullPackageSignature"] = values.fullPackageSignature;
    if (values.has_silent) document["silent"] = values.silent;
    if (values.has_roll_start) document["rollStartTimestamp"] = values.rollStartTimestamp;
    if (values.has_roll_length) document["rollLength"] = values.rollLength;
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string diagnose_config(const ConfigValues& values) {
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
    if (std::string problem = diagnose_versions_dir(values.versionsDir, values.updater_dir);
        !problem.empty()) {
        return problem;
    }
    for (const auto& [key, value] : paths) {
        const std::string name = key;
        if (value->empty()) return name + " is empty";
        if ((*value)[0] == '\\' || (*value)[0] == '/' || value->find(':') != std::string::npos) {
            return name + " \"" + *value +
                   "\" is not a relative path: the updater appends it to its own folder";
        }
    }
    if (values.versionsDir.back() != '\\') {
        return "versionsDir \"" + values.versionsDir +
               "\" must end with a backslash (for example versions\\): the updater appends the "
               "version name directly";
    }
    if (values.tmpPatch == values.patch) return "tmpPatch and patch must be different files";
    if (values.currentVersion == values.patchVersion) {
        return "currentVersion and patchVersion must be different files";
    }
    if (!starts_with(values.versionUrl, "http://") && !starts_with(values.versionUrl, "https://")) {
        return "versionUrl \"" + values.versionUrl + "\" must be an http:// or https:// URL";
    }
    int modulus_bytes = 0;
    return diagnose_public_key(values.publicKey, modulus_bytes);
}

std::string config_document(const ConfigValues& values) {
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
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}
