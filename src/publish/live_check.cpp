// check's findings: the manifest and the package fetched once each with the
// updater's own transfer (transfer_url with memory_sink and file_sink), read
// with its own manifest reader and signature check, and what an updater with
// these settings would do with them, and why.

#include "publish/live_check.h"

#include <filesystem>
#include <fstream>
#include <random>

#include <curl/curl.h>

#include "net/curl_owners.h"
#include "net/fetch.h"
#include "publish/explain.h"
#include "publish/keys.h"
#include "publish/pe_resources.h"
#include "publish/release.h"
#include "publish/settings.h"
#include "publish/text.h"
#include "publish/transfer_watch.h"
#include "scope_exit.h"
#include "update/manifest.h"
#include "utf8_files.h"
#include "verify/signature.h"

namespace {

// Whether the updater's transfer fetches this URL at all: the scheme as the
// library reads it (in any letter case, and http when none is written), one of
// the two it allows.
bool is_web_url(const std::string& url) {
    const unique_curl_url parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                                CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return false;
    }
    char* scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
    // The library allocates the scheme text and the caller must free it, so it gets an owner
    // before the copy into a string, which may throw.
    const unique_curl_text owned(scheme);
    const std::string name = scheme;
    return name == "http" || name == "https";
}

// The finding of a transfer that did not answer 200; false then.
bool transfer_answered(Report& report, const char* subject, const std::string& url,
                       const char* url_key, const Transfer& transfer,
                       const net::TransferBounds& bounds) {
    // Any other status is a refusal, including the -1 that check_package sets when its file could
    // not be closed. The finding's id joins the subject and the refusal's id, so manifest and
    // package failures stay distinguishable.
    if (transfer.result.status == 200) return true;
    TransferRefusal refusal = explain_transfer(subject, url, url_key, transfer, bounds);
    report.add(Finding::error, std::string(subject) + "." + refusal.id, std::move(refusal.message));
    return false;
}

// The random number keeps runs at the same time from sharing a file. When the system names no
// temporary folder, the current one is used.
std::string temporary_package_path() {
    std::error_code failure;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(failure);
    std::random_device random;
    const std::string name = "updater-publish-check-" + std::to_string(random()) + ".tmp";
    return ((failure ? std::filesystem::path(".") : folder) / name).u8string();
}

// Downloads the package to a temporary file, then judges it from that file: size, signature,
// execution level. verified becomes true only through verify_signature, so every early return
// leaves it false. A finding does not end the checks unless the later ones would have nothing to
// read.
void check_package(Report& report, const std::string& url, const std::string& signature,
                   const std::string& public_key, const std::string& patch_name,
                   const net::TransferBounds& bounds, bool& verified) {
    verified = false;
    if (!is_web_url(url)) {
        report.add(Finding::error, "package.url",
                   "package: fullPackageUrl " + json_string_literal(url) +
                       " is not an http:// or https:// URL: the updater cannot download it");
        return;
    }
    const std::string path = temporary_package_path();
    // Declared before the file's owner, so it runs after that owner is gone on every return:
    // Windows does not normally delete a file that is still open.
    const scope_exit remove_later([&path] { files::remove(path); });
    Transfer transfer;
    {
        files::unique_file file(files::open(path, "wb"));
        if (!file) {
            report.add(Finding::error, "package.transfer",
                       "package: cannot create a temporary file " + path);
            return;
        }
        // Only borrowed: the owner keeps the file until the explicit close below.
        transfer.file = file.get();
        transfer.draw_bar = true;
        run_transfer(url, transfer, bounds);
        // What the file could not keep at its close is a refused write too.
        if (std::fclose(file.release()) != 0 && transfer.result.status == 200) {
            // Turns a download that answered 200 into a failed one, so that transfer_answered
            // reports it with sink_refused as the cause instead of letting a cut file go on to the
            // signature check.
            transfer.result.status = -1;
            transfer.result.sink_refused = true;
        }
    }
    // An interrupted transfer says nothing about the server, so no finding is made from it.
    if (InterruptWatch::requested()) return;
    const TransferResult& result = transfer.result;
    // Recorded before the status is judged, so the report also carries the status of a refused
    // download.
    report.package_status = result.status;
    if (!transfer_answered(report, "package", url, "fullPackageUrl", transfer, bounds)) return;
    const std::int64_t bytes = result.bytes_taken;
    report.package_bytes = bytes;
    report.add(Finding::ok, "package.status",
               "package: status 200, " + std::to_string(bytes) + " bytes in " +
                   seconds_text(transfer.seconds()) + " (" + speed_text(bytes, transfer.seconds()) +
                   ")");
    // An empty body is left out here because it gets its own error just below.
    if (result.announced_length <= 0 && bytes > 0) {
        report.add(Finding::warning, "package.length",
                   "package: the server sends no length (Content-Length): the progress "
                   "window's bar cannot move during a first installation");
    }
    if (bytes == 0) {
        report.add(Finding::error, "package.size", "package: the package is empty");
    }

    // The bytes are read back from the disk, so the check covers what was stored, not just what
    // was received.
    std::ifstream package = files::input(path, std::ios::binary);
    if (!package) {
        report.add(Finding::error, "package.transfer", "package: cannot read the download back");
        return;
    }
    // The stream is closed straight after this, before explain_signature_refusal is given the same
    // path and before remove_later deletes the file.
    verified = verify_signature(package, public_key, signature);
    package.close();
    if (verified) {
        report.add(Finding::ok, "package.signature",
                   "package: the signature verifies against the settings' publicKey");
    } else {
        report.add(Finding::error, "package.signature",
                   "package: the updater's signature check refuses it: " +
                       explain_signature_refusal(signature, path, public_key));
    }

    // Stays null for asInvoker alone. The other levels each supply the words that follow "the
    // package " in the warning, and both elevated levels share one text.
    const char* level_problem = nullptr;
    switch (execution_level_of_file(path)) {
        case ExecutionLevel::as_invoker:
            break;
        case ExecutionLevel::not_a_program:
            level_problem = "is not a Windows program";
            break;
        case ExecutionLevel::no_manifest:
            level_problem = "has no application manifest";
            break;
        case ExecutionLevel::not_requested:
            level_problem = "has a manifest without requestedExecutionLevel";
            break;
        case ExecutionLevel::highest_available:
        case ExecutionLevel::administrator:
            level_problem = "asks for elevation in its manifest";
            break;
        case ExecutionLevel::unknown:
            level_problem = "has a requestedExecutionLevel other than asInvoker";
            break;
    }
    if (level_problem != nullptr) {
        report.add(Finding::warning, "package.manifest",
                   std::string("package: the package ") + level_problem +
                       ": the updater starts it unelevated as " + patch_name +
                       ", and Windows takes a 32-bit program without requestedExecutionLevel "
                       "asInvoker whose name holds \"setup\", \"install\", \"patch\" or "
                       "\"update\" for an installer that needs elevation, so the start fails "
                       "(NSIS: RequestExecutionLevel user)");
    }
}

}  // namespace

// error concerns only settings that cannot be loaded; everything found later goes into the report.
// The manifest must be fetched and parsed first, since it names the package's URL and signature.
// An early return leaves the findings gathered so far, and staged is assigned only at the very
// end.
Report check_live_release(const CheckOptions& options, std::string& error) {
    Report report;
    UpdaterConfig settings;
    if (!load_settings(options.config, settings, error)) return report;
    // Problems in the settings or the key do not end the check, so one run can show them together
    // with what the server answers.
    for (const std::string& problem : diagnose_deployed_settings(settings, ""))
        report.add(Finding::error, "settings", "settings: " + problem);
    int modulus_bytes = 0;
    if (const std::string problem = diagnose_public_key(settings.publicKey, modulus_bytes);
        !problem.empty()) {
        report.add(Finding::error, "settings.publicKey", "settings: publicKey: " + problem);
    }

    // Created ahead of the libcurl calls in this function and destroyed after them, so it spans
    // the URL checks and both transfers.
    const CurlGlobal curl;
    const std::string& url = settings.versionUrl;
    if (!is_web_url(url)) {
        report.add(Finding::error, "manifest.url",
                   "manifest: versionUrl " + json_string_literal(url) +
                       " is not an http:// or https:// URL: the updater cannot fetch it");
        return report;
    }
    // The transfer fills this through a pointer and parse_manifest reads it afterwards, so it has
    // to outlive both.
    ByteBuffer bytes;
    Transfer transfer;
    transfer.buffer = &bytes;
    run_transfer(url, transfer, options.bounds);
    if (InterruptWatch::requested()) return report;
    report.manifest_status = transfer.result.status;
    if (!transfer_answered(report, "manifest", url, "versionUrl", transfer, options.bounds))
        return report;
    report.manifest_bytes = transfer.result.bytes_taken;
    report.add(Finding::ok, "manifest.status",
               "manifest: status 200 from " + url + " in " + seconds_text(transfer.seconds()) +
                   ", " + std::to_string(report.manifest_bytes) + " bytes");
    if (url.rfind("https://", 0) == 0)
        report.add(Finding::note, "manifest.tls", "manifest: " + trust_note());

    VersionManifest manifest;
    ManifestReason reason;
    // Zero means success. After a refusal there is no package URL or signature to rely on, so the
    // check ends here.
    if (parse_manifest(manifest, bytes.data(), bytes.size(), reason) != 0) {
        report.add(Finding::error, "manifest.parse",
                   "manifest: the updater's reader refuses it: " + describe(reason));
        return report;
    }
    report.version = manifest.version;
    report.add(Finding::ok, "manifest.parse",
               "manifest: the updater's reader reads it: version " +
                   json_string_literal(manifest.version) +
                   (manifest.silent ? ", installer run with /S" : ", installer run without /S"));
    for (Finding& finding :
         version_findings(manifest.version, options.installed, options.has_installed))
        report.findings.push_back(std::move(finding));
    // Any difference counts, not only a newer version: with "1.2.0" installed, a server offering
    // "1.1.9" is wanted and one offering "1.2.0" is not. A first installation wants whatever is
    // there.
    const bool wanted = !options.has_installed || manifest.version != options.installed;

    const std::string patch_name = path_file_name(settings.patch);
    bool verified = false;
    // Runs even when wanted is false, so a broken package is noticed although this client would
    // not download it.
    check_package(report, manifest.fullPackageUrl, manifest.fullPackageSignature,
                  settings.publicKey, patch_name, options.bounds, verified);
    report.staged = wanted && verified;
    return report;
}

// Empty and badly spelled versions are reported first without ending the function. After that
// exactly one finding tells how the version relates to the installed one: none given, same, same
// but for letter case, or different.
std::vector<Finding> version_findings(const std::string& version, const std::string& installed,
                                      bool has_installed) {
    std::vector<Finding> findings;
    if (version.empty()) {
        findings.push_back({Finding::error, "version.empty",
                            "version: the version is empty: an installed empty version reads as "
                            "\"nothing installed\", so every start would be a first installation"});
    }
    if (const std::string problem = diagnose_version_spelling(version); !problem.empty()) {
        // Windows drops trailing dots and spaces from a folder name, so "1.2." would open the
        // folder of "1.2"; such a spelling is an error, other spelling problems only warnings. The
        // empty test comes first because back() on an empty string is undefined.
        const bool trailing = !version.empty() && (version.back() == ' ' || version.back() == '.');
        findings.push_back({trailing ? Finding::error : Finding::warning, "version.spelling",
                            "version: " + problem});
    }
    if (!has_installed) {
        findings.push_back({Finding::note, "version.installed",
                            "version: no --installed given: checked as a first installation, "
                            "which downloads the package whatever its version"});
        return findings;
    }
    // The exact comparison has to come before the one that ignores case, or equal versions would
    // be reported as a clash of letter case.
    if (version == installed) {
        findings.push_back({Finding::note, "version.same",
                            "version: the server's version equals the installed " +
                                json_string_literal(installed) +
                                ": the updater stages nothing (the package is checked all the "
                                "same)"});
        return findings;
    }
    // For example "1.0-Beta" against "1.0-beta": the strings differ, so the updater would want the
    // package, but both name one folder.
    if (lower_ascii(version) == lower_ascii(installed)) {
        findings.push_back({Finding::error, "version.case",
                            "version: " + json_string_literal(version) +
                                " differs from the installed " + json_string_literal(installed) +
                                " only in letter case: Windows opens the same folder for both, "
                                "so the package would be installed into the installed "
                                "version's own folder"});
        return findings;
    }
    findings.push_back({Finding::ok, "version.differs",
                        "version: " + json_string_literal(version) +
                            " differs from the installed " + json_string_literal(installed) +
                            ": the updater downloads the package (any difference, also an older "
                            "version)"});
    return findings;
}

// staged alone is not enough: a well-signed version that differs from the installed one only in
// case has staged true and still fails because of its error. An up-to-date client does not pass
// either, but gets its own wording, provided the report holds no error; with one, the last text
// applies.
Verdict verdict_of(const Report& report, const CheckOptions& options) {
    Verdict verdict;
    verdict.passed = report.staged && !report.has_error();
    if (verdict.passed) {
        verdict.text = "an updater with these settings would stage version " +
                       json_string_literal(report.version);
    } else if (!report.has_error() && options.has_installed &&
               report.version == options.installed) {
        verdict.text = "nothing would be staged: the installed version is the server's";
    } else {
        verdict.text = "an updater with these settings would not stage this release";
    }
    return verdict;
}
