/*
 * Decides whether a package and its manifest would pass the updater's own checks, and builds the
 * manifest text for a new release. The verdict rests on read_manifest and verify_signature alone;
 * the other helpers explain a refusal or add warnings that do not change it. The two version
 * functions judge a name before it is published.
 */
#include "publish/rules/release.h"

#include <sstream>

#include <nlohmann/json.hpp>

#include "publish/platform/file_io.h"
#include "publish/rules/keys.h"
#include "publish/text/text.h"
#include "publish/text/url.h"
#include "update/manifest.h"
#include "verify/signature.h"

bool is_publishable_version(const std::string& version) {
    return !version.empty() && is_plain_version_name(version);
}

// The trailing character is tested first, so " 1." is reported for its dot. For "1.2. " the last
// character that is neither blank nor dot is at index 2, so the message names the folder "1.2".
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

// A file that cannot be read or opened ends the check at once, with accepted still false and the
// path in the only reason.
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
    ManifestReason reason;
    const bool manifest_ok = read_manifest(manifest, manifest_stream, reason) == 0;
    bool signature_ok = false;
    if (manifest_ok) {
        // Set before the signature is checked, so a caller learns the version even of a refused
        // package.
        check.version = manifest.version;
        ProgressFile package;
        if (!open_progress_file(package_path, "verifying", package)) {
            check.reasons.push_back("cannot open the package " + package_path);
            return check;
        }
        signature_ok = verify_signature(*package.stream, public_key, manifest.fullPackageSignature);
    }
    check.accepted = manifest_ok && signature_ok;

    // The signature is not checked when the manifest is unreadable, so signature_ok is false then
    // without meaning anything. Testing manifest_ok first keeps that from being explained as a bad
    // signature.
    if (!manifest_ok) {
        check.reasons.push_back(describe(reason));
    } else if (!signature_ok) {
        check.reasons.push_back(
            explain_signature_refusal(manifest.fullPackageSignature, package_path, public_key));
    }

    // These warnings need a readable manifest but not a valid signature, so they can appear beside
    // a refusal.
    if (manifest_ok) {
        if (manifest.version.empty()) {
            check.warnings.push_back(
                "the version is empty: the updater reads an empty version as "
                "\"nothing installed\"");
        }
        // The file name is compared only once the scheme is right, so one URL gives at most one
        // warning. The URL's name is decoded first, because an escaped blank (%20) would otherwise
        // differ from the blank in the name on disk.
        const std::string& url = manifest.fullPackageUrl;
        if (!starts_with(url, "http://") && !starts_with(url, "https://")) {
            check.warnings.push_back("fullPackageUrl " + nlohmann::json(url).dump() +
                                     " is not an http:// or https:// URL: the updater will not "
                                     "download it");
        } else if (url::file_name_decoded(url) != path_file_name(package_path)) {
            check.warnings.push_back("fullPackageUrl names \"" + url::file_name_decoded(url) +
                                     "\", not this package's file name \"" +
                                     path_file_name(package_path) + "\"");
        }
    }
    return check;
}

// The ordered JSON type keeps the keys in the order they are assigned here. An optional key is
// left out unless its has_ flag is set, so a zero rollLength that was asked for is still written.
std::string manifest_document(const ManifestValues& values) {
    nlohmann::ordered_json document;
    document["version"] = values.version;
    document["fullPackageUrl"] = values.fullPackageUrl;
    document["fullPackageSignature"] = values.fullPackageSignature;
    if (values.has_silent) document["silent"] = values.silent;
    if (values.has_roll_start) document["rollStartTimestamp"] = values.rollStartTimestamp;
    if (values.has_roll_length) document["rollLength"] = values.rollLength;
    // The replace handler turns invalid UTF-8 into the replacement character, where the default
    // handler would throw.
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}
