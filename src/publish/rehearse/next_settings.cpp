/*
 * Judges the settings a package leaves behind and, when they are new, whether a client using them
 * can still reach a release. installed_settings_findings sorts the file into removed, unloadable,
 * unchanged or changed, and reports through its rotation flag whether the live check is due. The
 * caller then passes the installed values to next_release_findings, which fetches the manifest,
 * then the package it names, and verifies both with the new key. Failures come back as findings,
 * and the two functions share no state beyond what the caller carries across.
 */
#include "publish/rehearse/next_settings.h"

#include "net/curl_owners.h"
#include "net/fetch.h"
#include "net/printable.h"
#include "publish/platform/file_io.h"
#include "publish/platform/interrupt.h"
#include "publish/rules/keys.h"
#include "publish/rules/release.h"
#include "publish/rules/settings.h"
#include "update/manifest.h"

namespace {

// Starts with a colon because it is appended to the cause, so the text before it must not end in
// punctuation.
constexpr const char* never_again =
    ": installed clients will never start again (the updater loads no settings, exits with -1 "
    "at every start and fetches nothing that could mend it); only a reinstallation helps";

// Callers pass the id and text without the prefix: "settings.url" becomes the id
// "step3.settings.url".
Finding step3(Finding::Level level, const std::string& what, const std::string& message) {
    return {level, "step3." + what, "step 3: " + message};
}

// What bounded_sink writes into during one transfer. refused separates a stop for size from a
// failed connection, which the transfer result alone need not tell.
struct Bounded {
    std::string bytes;
    std::size_t limit = 0;
    bool refused = false;
};

std::size_t bounded_sink(char* data, std::size_t size, std::size_t count, void* context) {
    auto& sink = *static_cast<Bounded*>(context);
    const std::size_t length = size * count;
    // Tested before appending, so bytes never grows past limit. With a limit of 10 and 8 bytes
    // held, a chunk of 2 still fits and a chunk of 3 is refused. Returning 0 for a chunk that held
    // data makes libcurl end the transfer.
    if (sink.bytes.size() + length > sink.limit) {
        sink.refused = true;
        return 0;
    }
    sink.bytes.append(data, length);
    return length;
}

// Ctrl-C ends a live fetch at once instead of after the stall bound.
int stop_when_interrupted(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return from the progress callback makes libcurl abort the transfer.
    return InterruptWatch::requested() ? 1 : 0;
}

// One GET into memory; empty problem when it answered 200 within the bound.
std::string fetched(const std::string& url, std::size_t limit, std::string& bytes) {
    Bounded sink;
    sink.limit = limit;
    net::TransferBounds bounds;
    bounds.stall_seconds = 30;
    bounds.connect_seconds = 30;
    bounds.max_body_bytes = static_cast<curl_off_t>(limit);
    const TransferResult result =
        transfer_url(url.c_str(), bounded_sink, &sink, stop_when_interrupted, nullptr, bounds);
    // An interruption and a refused body also end the transfer early, so both are tested before
    // the status; otherwise they could be reported as a missing answer.
    if (InterruptWatch::requested()) return "interrupted";
    if (sink.refused) return "its answer is larger than " + std::to_string(limit) + " bytes";
    if (result.status < 0) return "no answer: " + net::printable(result.library_text);
    if (result.status != 200) {
        return "it answered with status " + std::to_string(result.status) +
               (result.redirect_target.empty()
                    ? std::string()
                    : " to " + net::printable(result.redirect_target) +
                          " (the updater follows no redirect)");
    }
    // The caller's bytes are replaced only on success and keep their old content after any
    // problem.
    bytes = std::move(sink.bytes);
    return "";
}

}  // namespace

// Walks the settings_keys table of member pointers, so a key counts only when it is listed there.
// The comparison is exact: a different letter case or a trailing slash in a URL is a difference.
bool settings_differ(const UpdaterConfig& a, const UpdaterConfig& b) {
    for (const SettingKey& key : settings_keys)
        if (a.*key.field != b.*key.field) return true;
    return false;
}

std::vector<Finding> installed_settings_findings(const UpdaterConfig& started,
                                                 const InstalledSettings& installed,
                                                 bool& rotation) {
    // Cleared first so that the early returns below leave no stale value from the caller.
    rotation = false;
    if (!installed.present)
        return {step3(Finding::error, "settings",
                      "the installer removed updater.cfg beside the updater" +
                          std::string(never_again))};
    if (!installed.loads)
        return {step3(Finding::error, "settings",
                      "the updater.cfg the installer left is not one the updater loads (one JSON "
                      "object with all nine keys as strings)" +
                          std::string(never_again))};
    // Unchanged settings give no finding, and rotation stays false, so nothing is fetched.
    if (!settings_differ(started, installed.values)) return {};
    std::vector<Finding> findings;
    const UpdaterConfig& next = installed.values;
    if (const std::string problem = diagnose_config(next, ""); !problem.empty())
        findings.push_back(step3(Finding::error, "settings",
                                 "the settings the package installed: " + problem));
    int modulus_bytes = 0;
    // The key is diagnosed either way, but its finding is added only when the settings themselves
    // raised none, so one cause is not reported twice. modulus_bytes is there for the call and is
    // not read afterwards.
    if (const std::string problem = diagnose_public_key(next.publicKey, modulus_bytes);
        findings.empty() && !problem.empty())
        findings.push_back(step3(Finding::error, "settings.publicKey",
                                 "the settings the package installed: publicKey: " + problem +
                                     ": installed clients will refuse every release"));
    // Clients that have not updated yet hold the old key and ask the same URL, so they would
    // refuse what the new key signed. With a new versionUrl each group finds releases signed with
    // its own key.
    if (next.publicKey != started.publicKey && next.versionUrl == started.versionUrl)
        findings.push_back(step3(
            Finding::warning, "settings.url",
            "the package installs a new publicKey under the old versionUrl " + next.versionUrl +
                ": the first release there signed with the new key strands every client still "
                "on the old settings; give the new settings a versionUrl of their own"));
    rotation = findings.empty() || findings.back().level != Finding::error;
    if (rotation)
        findings.push_back(step3(Finding::note, "settings.new",
                                 "the package installs new settings (versionUrl " +
                                     next.versionUrl + "): their release is checked live"));
    return findings;
}

// Works in a fixed order, each step needing the one before, and stops at the first failure. The
// result holds exactly one finding, either that failure or the final ok.
std::vector<Finding> next_release_findings(const UpdaterConfig& next,
                                           const std::string& work_folder,
                                           long long max_package_bytes) {
    // Declared before the first fetch and kept until return, so it spans both transfers.
    const CurlGlobal curl;
    std::string manifest_bytes;
    if (const std::string problem = fetched(next.versionUrl, net::max_memory_body, manifest_bytes);
        !problem.empty())
        return {step3(Finding::error, "next.manifest",
                      "the new settings' versionUrl " + next.versionUrl + ": " + problem +
                          ": installed clients will never find another release there")};
    VersionManifest manifest;
    if (parse_manifest(manifest, manifest_bytes.data(), manifest_bytes.size()) != 0)
        return {step3(Finding::error, "next.manifest",
                      "the new settings' versionUrl " + next.versionUrl +
                          " answers with no manifest the updater reads")};
    std::string package_bytes;
    // max_package_bytes must not be negative, since the cast would turn it into a huge bound. The
    // whole package is held in memory until it is written below.
    if (const std::string problem = fetched(manifest.fullPackageUrl,
                                            static_cast<std::size_t>(max_package_bytes),
                                            package_bytes);
        !problem.empty())
        return {step3(Finding::error, "next.package",
                      "the package " + net::printable(manifest.fullPackageUrl) +
                          " of the new settings' manifest: " + problem)};
    const std::string manifest_file = work_folder + "/next-version.json";
    const std::string package_file = work_folder + "/next-package.exe";
    std::string error;
    // check_release takes paths, so both bodies go to disk first. The second write is skipped when
    // the first fails, which leaves error with the reason that counts.
    if (!replace_file(manifest_file, manifest_bytes, error) ||
        !replace_file(package_file, package_bytes, error))
        return {step3(Finding::error, "next.package", "cannot keep the new release: " + error)};
    // Checked with the new key, because a client that has taken over these settings holds no
    // other.
    const ReleaseCheck check = check_release(package_file, manifest_file, next.publicKey);
    if (!check.accepted)
        return {step3(Finding::error, "next.package",
                      "the release at the new settings' versionUrl (" +
                          net::printable(manifest.version) +
                          ") would be refused with the new key: " +
                          (check.reasons.empty() ? std::string() : check.reasons.front()))};
    return {step3(Finding::ok, "next",
                  "the new settings reach version " + net::printable(manifest.version) +
                      ", which verifies with their key")};
}
