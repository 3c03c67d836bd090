// check's findings: the manifest and the package fetched with the updater's
// own transfer (fetch_url with memory_sink and file_sink), read with its own
// manifest reader and signature check, and what an updater with these
// settings would do with them, and why.

#include "publish/live_check.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include <curl/curl.h>

#include "net/curl_owners.h"
#include "publish/check_rules.h"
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

// A second look at a URL whose transfer failed or was redirected, with the
// library directly and the updater's options, for what fetch_url does not
// keep: the library's reason and the redirect's target.
struct Probe {
    CURLcode code = CURLE_OK;
    std::string reason;
    std::string redirect;
};

std::size_t discard_body(char*, std::size_t, std::size_t, void*) { return 0; }

// Keeps the Location header's value, as the server sent it.
std::size_t keep_location(char* data, std::size_t size, std::size_t count, void* context) {
    const std::string line(data, size * count);
    if (line.size() > 9 &&
        (line.compare(0, 9, "Location:") == 0 || line.compare(0, 9, "location:") == 0)) {
        std::string value = line.substr(9);
        const std::size_t begin = value.find_first_not_of(" \t");
        const std::size_t end = value.find_last_not_of(" \t\r\n");
        *static_cast<std::string*>(context) =
            begin == std::string::npos ? std::string() : value.substr(begin, end - begin + 1);
    }
    return size * count;
}

Probe probe_url(const std::string& url) {
    Probe probe;
    const unique_easy easy(curl_easy_init());
    if (!easy) {
        probe.reason = "the HTTP library cannot start a transfer";
        return probe;
    }
    char error[CURL_ERROR_SIZE] = "";
    CURL* const handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, net::stall_limit_bytes_per_second);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, net::stall_limit_seconds);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    // The body is not wanted: the first piece ends the transfer, after the
    // headers have been read.
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, keep_location);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &probe.redirect);
    probe.code = curl_easy_perform(handle);
    char* location = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
        probe.redirect = location;  // made absolute by the library
    }
    probe.reason = error[0] != '\0' ? error : curl_easy_strerror(probe.code);
    return probe;
}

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
    const unique_curl_text owned(scheme);
    const std::string name = scheme;
    return name == "http" || name == "https";
}

// The findings of a transfer that did not answer 200; false then.
bool transfer_answered(Report& report, const char* what, const std::string& url,
                       const char* url_key, const Transfer& transfer) {
    const std::string subject = what;
    if (transfer.status == 200) return true;
    if (transfer.status == -1) {
        if (transfer.refused_by_sink && transfer.buffer != nullptr) {
            report.add(Finding::error, subject + ".size",
                       subject + ": the answer is larger than " +
                           std::to_string(net::max_memory_body / (1024 * 1024)) +
                           " MiB: the updater refuses a manifest that large while it arrives");
            return false;
        }
        if (transfer.refused_by_sink) {
            report.add(Finding::error, subject + ".transfer",
                       subject + ": cannot write the download here (" +
                           std::to_string(transfer.bytes) + " bytes written)");
            return false;
        }
        // Ended by the stall bound: a second look would wait as long again.
        if (transfer.quiet_seconds() >= 0.9 * static_cast<double>(net::stall_limit_seconds)) {
            report.add(Finding::error, subject + ".stall",
                       subject + ": the server sent nothing for " +
                           std::to_string(net::stall_limit_seconds) + " s after " +
                           std::to_string(transfer.bytes) +
                           " bytes: the updater ends such a transfer");
            return false;
        }
        const Probe probe = probe_url(url);
        if (is_tls_failure(probe.code)) {
            report.add(Finding::error, subject + ".tls",
                       subject + ": TLS failure: " + probe.reason + " (" + trust_note() + ")");
        } else if (probe.code == CURLE_WRITE_ERROR) {
            // The second look reached the body, where it stops by design:
            // the first transfer broke off inside it.
            report.add(
                Finding::error, subject + ".transfer",
                subject + ": the transfer of " + url + " broke off after " +
                    std::to_string(transfer.bytes) + " bytes" +
                    (transfer.announced > 0
                         ? " of the " + std::to_string(transfer.announced) + " the server announced"
                         : std::string()) +
                    ": the updater takes only a whole answer");
        } else {
            report.add(Finding::error, subject + ".transfer",
                       subject + ": the transfer of " + url + " failed: " + probe.reason);
        }
        return false;
    }
    if (transfer.status >= 300 && transfer.status < 400) {
        const Probe probe = probe_url(url);
        report.add(Finding::error, subject + ".redirect",
                   subject + ": status " + std::to_string(transfer.status) +
                       ": the updater does not follow redirects; point " + url_key + " at " +
                       (probe.redirect.empty() ? std::string("the final URL") : probe.redirect));
        return false;
    }
    report.add(Finding::error, subject + ".status",
               subject + ": status " + std::to_string(transfer.status) + " from " + url +
                   ": the updater takes only 200");
    return false;
}

std::string temporary_package_path() {
    std::error_code failure;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(failure);
    std::random_device random;
    const std::string name = "updater-publish-check-" + std::to_string(random()) + ".tmp";
    return ((failure ? std::filesystem::path(".") : folder) / name).u8string();
}

void check_package(Report& report, const std::string& url, const std::string& signature,
                   const std::string& public_key, const std::string& patch_name, bool& verified) {
    verified = false;
    if (!is_web_url(url)) {
        report.add(Finding::error, "package.url",
                   "package: fullPackageUrl " + json_string_literal(url) +
                       " is not an http:// or https:// URL: the updater cannot download it");
        return;
    }
    const std::string path = temporary_package_path();
    const scope_exit remove_later([&path] { files::remove(path); });
    Transfer transfer;
    {
        files::unique_file file(files::open(path, "wb"));
        if (!file) {
            report.add(Finding::error, "package.transfer",
                       "package: cannot create a temporary file " + path);
            return;
        }
        transfer.file = file.get();
        transfer.draw_bar = true;
        run_transfer(url, transfer);
        if (std::fclose(file.release()) != 0 && transfer.status == 200) transfer.status = -1;
    }
    if (InterruptWatch::requested()) return;
    report.package_status = transfer.status;
    if (!transfer_answered(report, "package", url, "fullPackageUrl", transfer)) return;
    report.package_bytes = transfer.bytes;
    report.add(Finding::ok, "package.status",
               "package: status 200, " + std::to_string(transfer.bytes) + " bytes in " +
                   seconds_text(transfer.seconds()) + " (" +
                   speed_text(transfer.bytes, transfer.seconds()) + ")");
    if (transfer.announced <= 0 && transfer.bytes > 0) {
        report.add(Finding::warning, "package.length",
                   "package: the server sends no length (Content-Length): the progress "
                   "window's bar cannot move during a first installation");
    }
    if (transfer.bytes == 0) {
        report.add(Finding::error, "package.size", "package: the package is empty");
    }

    std::ifstream package = files::input(path, std::ios::binary);
    if (!package) {
        report.add(Finding::error, "package.transfer", "package: cannot read the download back");
        return;
    }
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

Report check_live_release(const CheckOptions& options, std::string& error) {
    Report report;
    UpdaterConfig settings;
    if (!load_settings(options.config, settings, error)) return report;
    for (const std::string& problem :
         {diagnose_app_name(settings.appName), diagnose_versions_dir(settings.versionsDir, "")}) {
        if (!problem.empty()) report.add(Finding::error, "settings", "settings: " + problem);
    }
    int modulus_bytes = 0;
    if (const std::string problem = diagnose_public_key(settings.publicKey, modulus_bytes);
        !problem.empty()) {
        report.add(Finding::error, "settings.publicKey", "settings: publicKey: " + problem);
    }

    const CurlGlobal curl;
    const std::string& url = settings.versionUrl;
    if (!is_web_url(url)) {
        report.add(Finding::error, "manifest.url",
                   "manifest: versionUrl " + json_string_literal(url) +
                       " is not an http:// or https:// URL: the updater cannot fetch it");
        return report;
    }
    ByteBuffer bytes;
    Transfer transfer;
    transfer.buffer = &bytes;
    run_transfer(url, transfer);
    if (InterruptWatch::requested()) return report;
    report.manifest_status = transfer.status;
    if (!transfer_answered(report, "manifest", url, "versionUrl", transfer)) return report;
    report.manifest_bytes = transfer.bytes;
    report.add(Finding::ok, "manifest.status",
               "manifest: status 200 from " + url + " in " + seconds_text(transfer.seconds()) +
                   ", " + std::to_string(transfer.bytes) + " bytes");
    if (url.rfind("https://", 0) == 0)
        report.add(Finding::note, "manifest.tls", "manifest: " + trust_note());

    VersionManifest manifest;
    if (parse_manifest(manifest, bytes.data(), bytes.size()) != 0) {
        report.add(Finding::error, "manifest.parse",
                   "manifest: the updater's reader refuses it: " +
                       explain_manifest_refusal(std::string(bytes.begin(), bytes.end())));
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
    const bool wanted = !options.has_installed || manifest.version != options.installed;

    const std::string patch_name = path_file_name(settings.patch);
    bool verified = false;
    check_package(report, manifest.fullPackageUrl, manifest.fullPackageSignature,
                  settings.publicKey, patch_name, verified);
    report.staged = wanted && verified;
    return report;
}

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
