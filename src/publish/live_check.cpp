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
#include "publish/file_io.h"
#include "publish/keys.h"
#include "publish/pe_resources.h"
#include "publish/release.h"
#include "publish/settings.h"
#include "publish/text.h"
#include "publish/transfer_watch.h"
#include "publish/version_resource.h"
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

// One thing check fetches, as its findings name it.
struct Part {
    std::string subject;  // the start of its lines: "manifest", "new settings: package"
    std::string id;       // the start of its findings' ids: "manifest", "next.package"
    bool is_manifest;
};
const Part manifest_part{"manifest", "manifest", true};
const Part package_part{"package", "package", false};
const Part next_manifest_part{"new settings: manifest", "next.manifest", true};
const Part next_package_part{"new settings: package", "next.package", false};

// The findings of a transfer that did not answer 200; false then.
bool transfer_answered(Report& report, const Part& part, const std::string& url,
                       const Transfer& transfer) {
    const std::string& subject = part.subject;
    const std::string& id = part.id;
    if (transfer.status == 200) return true;
    if (transfer.status == -1) {
        if (transfer.refused_by_sink && transfer.buffer != nullptr) {
            report.add(Finding::error, id + ".size",
                       subject + ": the answer is larger than " +
                           std::to_string(net::max_memory_body / (1024 * 1024)) +
                           " MiB: the updater refuses a manifest that large while it arrives");
            return false;
        }
        if (transfer.refused_by_sink) {
            report.add(Finding::error, id + ".transfer",
                       subject + ": cannot write the download here (" +
                           std::to_string(transfer.bytes) + " bytes written)");
            return false;
        }
        // Ended by the stall bound: a second look would wait as long again.
        if (transfer.quiet_seconds() >= 0.9 * static_cast<double>(net::stall_limit_seconds)) {
            report.add(Finding::error, id + ".stall",
                       subject + ": the server sent nothing for " +
                           std::to_string(net::stall_limit_seconds) + " s after " +
                           std::to_string(transfer.bytes) +
                           " bytes: the updater ends such a transfer");
            return false;
        }
        const Probe probe = probe_url(url);
        if (is_tls_failure(probe.code)) {
            report.add(Finding::error, id + ".tls",
                       subject + ": TLS failure: " + probe.reason + " (" + trust_note() + ")");
        } else if (probe.code == CURLE_WRITE_ERROR) {
            // The second look reached the body, where it stops by design:
            // the first transfer broke off inside it.
            report.add(
                Finding::error, id + ".transfer",
                subject + ": the transfer of " + url + " broke off after " +
                    std::to_string(transfer.bytes) + " bytes" +
                    (transfer.announced > 0
                         ? " of the " + std::to_string(transfer.announced) + " the server announced"
                         : std::string()) +
                    ": the updater takes only a whole answer");
        } else {
            report.add(Finding::error, id + ".transfer",
                       subject + ": the transfer of " + url + " failed: " + probe.reason);
        }
        return false;
    }
    if (transfer.status >= 300 && transfer.status < 400) {
        const Probe probe = probe_url(url);
        report.add(Finding::error, id + ".redirect",
                   redirect_advice(subject, part.is_manifest, transfer.status, url,
                                   probe.redirect));
        return false;
    }
    report.add(Finding::error, id + ".status",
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

// The first bytes of a file, to tell an HTML page from a package.
std::string file_start(const std::string& path) {
    std::ifstream file = files::input(path, std::ios::binary);
    std::string bytes(512, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(file ? bytes.size() : file.gcount()));
    return bytes;
}

std::string size_text(std::int64_t bytes) { return std::to_string(bytes) + " bytes"; }

// The error of a live file that is not the local one, or the ok.
void compare_with_local(Report& report, const std::string& id, const char* what,
                        const std::string& local_path, const Sameness& sameness,
                        const std::vector<std::pair<std::string, std::string>>& cache_headers) {
    if (!sameness.readable) {
        report.add(Finding::error, id,
                   std::string("release: cannot read ") + local_path + ", the " + what +
                       " you published (--release names the folder that holds it)");
        return;
    }
    if (sameness.same) {
        report.add(Finding::ok, id,
                   std::string("release: the live ") + what + " is byte for byte " + local_path);
        return;
    }
    report.add(Finding::error, id,
               std::string("release: the live ") + what + " is not " + local_path + " (" +
                   size_text(sameness.live_size) + " live, " + size_text(sameness.local_size) +
                   " here, the first difference at byte " +
                   std::to_string(sameness.first_difference) +
                   "): a cache between the server and the clients may still serve an older one "
                   "(" +
                   cache_headers_text(cache_headers) + ")");
}

std::string in_folder(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    const char last = folder.back();
    return last == '/' || last == '\\' ? folder + name : folder + "/" + name;
}

// The package's findings. local_package, when not empty, is the file the
// live package must be byte for byte.
void check_package(Report& report, const Part& part, const std::string& url,
                   const std::string& signature, const std::string& public_key,
                   const std::string& patch_name, const std::string& manifest_version,
                   const std::string& local_package, bool& verified) {
    const std::string& subject = part.subject;
    const std::string& id = part.id;
    verified = false;
    if (!is_web_url(url)) {
        report.add(Finding::error, id + ".url",
                   subject + ": fullPackageUrl " + json_string_literal(url) +
                       " is not an http:// or https:// URL: the updater cannot download it");
        return;
    }
    const std::string path = temporary_package_path();
    const scope_exit remove_later([&path] { files::remove(path); });
    Transfer transfer;
    {
        files::unique_file file(files::open(path, "wb"));
        if (!file) {
            report.add(Finding::error, id + ".transfer",
                       subject + ": cannot create a temporary file " + path);
            return;
        }
        transfer.file = file.get();
        transfer.draw_bar = true;
        run_transfer(url, transfer);
        if (std::fclose(file.release()) != 0 && transfer.status == 200) transfer.status = -1;
    }
    if (InterruptWatch::requested()) return;
    if (&part == &package_part) report.package_status = transfer.status;
    if (!transfer_answered(report, part, url, transfer)) return;
    if (&part == &package_part) report.package_bytes = transfer.bytes;
    report.add(Finding::ok, id + ".status",
               subject + ": status 200, " + std::to_string(transfer.bytes) + " bytes in " +
                   seconds_text(transfer.seconds()) + " (" +
                   speed_text(transfer.bytes, transfer.seconds()) + ")");
    if (transfer.announced <= 0 && transfer.bytes > 0) {
        report.add(Finding::warning, id + ".length",
                   subject +
                       ": the server sends no length (Content-Length): the progress "
                       "window's bar cannot move during a first installation");
    }
    if (transfer.bytes == 0) {
        report.add(Finding::error, id + ".size", subject + ": the package is empty");
    }

    std::ifstream package = files::input(path, std::ios::binary);
    if (!package) {
        report.add(Finding::error, id + ".transfer", subject + ": cannot read the download back");
        return;
    }
    verified = verify_signature(package, public_key, signature);
    package.close();
    const bool html = !verified && is_html_answer("", file_start(path));
    if (verified) {
        report.add(Finding::ok, id + ".signature",
                   subject + ": the signature verifies against the settings' publicKey");
    } else if (html) {
        report.add(Finding::error, id + ".html",
                   subject + ": the server answers " + url +
                       " with an HTML page, not the package: a web server's error or index "
                       "page, or a portal's; upload the package there");
    } else {
        report.add(Finding::error, id + ".signature",
                   subject + ": the updater's signature check refuses it: " +
                       explain_signature_refusal(signature, path, public_key));
    }
    if (!local_package.empty()) {
        compare_with_local(report, "release.package", "package", local_package,
                           compare_files(path, local_package), {});
    }
    if (html) return;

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
        report.add(Finding::warning, id + ".manifest",
                   subject + ": the package " + level_problem +
                       ": the updater starts it unelevated as " + patch_name +
                       ", and Windows takes a 32-bit program without requestedExecutionLevel "
                       "asInvoker whose name holds \"setup\", \"install\", \"patch\" or "
                       "\"update\" for an installer that needs elevation, so the start fails "
                       "(NSIS: RequestExecutionLevel user)");
    }
    Finding pairing = package_version_finding(product_version_of_file(path), manifest_version);
    pairing.id = id + ".version";
    pairing.message = subject + pairing.message.substr(pairing.message.find(':'));
    report.findings.push_back(std::move(pairing));
}

// Fetches and reads the manifest at url; false when the updater would stop
// there.
bool check_manifest(Report& report, const Part& part, const std::string& url, ByteBuffer& bytes,
                    VersionManifest& manifest) {
    const std::string& subject = part.subject;
    const std::string& id = part.id;
    if (!is_web_url(url)) {
        report.add(Finding::error, id + ".url",
                   subject + ": versionUrl " + json_string_literal(url) +
                       " is not an http:// or https:// URL: the updater cannot fetch it");
        return false;
    }
    Transfer transfer;
    transfer.buffer = &bytes;
    run_transfer(url, transfer);
    if (InterruptWatch::requested()) return false;
    if (&part == &manifest_part) report.manifest_status = transfer.status;
    if (!transfer_answered(report, part, url, transfer)) return false;
    if (&part == &manifest_part) report.manifest_bytes = transfer.bytes;
    report.add(Finding::ok, id + ".status",
               subject + ": status 200 from " + url + " in " + seconds_text(transfer.seconds()) +
                   ", " + std::to_string(transfer.bytes) + " bytes");
    if (url.rfind("https://", 0) == 0)
        report.add(Finding::note, id + ".tls", subject + ": " + trust_note());

    const std::string text(bytes.begin(), bytes.end());
    if (parse_manifest(manifest, bytes.data(), bytes.size()) != 0) {
        if (is_html_answer("", text.substr(0, 512))) {
            report.add(Finding::error, id + ".html",
                       subject + ": the server answers " + url +
                           " with an HTML page, not a manifest: a web server's error or index "
                           "page, or a portal's; serve the manifest there");
        } else {
            report.add(
                Finding::error, id + ".parse",
                subject + ": the updater's reader refuses it: " + explain_manifest_refusal(text));
        }
        return false;
    }
    report.add(Finding::ok, id + ".parse",
               subject + ": the updater's reader reads it: version " +
                   json_string_literal(manifest.version) +
                   (manifest.silent ? ", installer run with /S" : ", installer run without /S"));
    return true;
}

// The release that settings point at, as an updater with them meets it.
void check_settings_release(Report& report, const CheckOptions& options,
                            const UpdaterConfig& settings) {
    ByteBuffer bytes;
    VersionManifest manifest;
    if (!check_manifest(report, manifest_part, settings.versionUrl, bytes, manifest)) return;
    report.version = manifest.version;
    for (Finding& finding :
         version_findings(manifest.version, options.installed, options.has_installed))
        report.findings.push_back(std::move(finding));
    const bool wanted = !options.has_installed || manifest.version != options.installed;

    std::string local_package;
    if (options.has_release) {
        const std::string local_manifest =
            in_folder(options.release_dir, release_file_name(settings.versionUrl));
        std::string local;
        const bool readable = read_whole_file(local_manifest, local);
        Sameness sameness;
        if (readable) sameness = compare_bytes(std::string_view(bytes.data(), bytes.size()), local);
        compare_with_local(report, "release.manifest", "manifest", local_manifest, sameness, {});
        // The package the local manifest names: a stale live manifest names
        // the previous one.
        VersionManifest published;
        const std::string& package_url =
            readable && parse_manifest(published, local.data(), local.size()) == 0
                ? published.fullPackageUrl
                : manifest.fullPackageUrl;
        local_package = in_folder(options.release_dir, release_file_name(package_url));
    }

    bool verified = false;
    check_package(report, package_part, manifest.fullPackageUrl, manifest.fullPackageSignature,
                  settings.publicKey, path_file_name(settings.patch), manifest.version,
                  local_package, verified);
    report.staged = wanted && verified;
}

// The settings a rotation release ships, before it ships: they load, their
// versionUrl serves a manifest, and its package verifies with their key.
void check_next_settings(Report& report, const CheckOptions& options,
                         const UpdaterConfig& current) {
    UpdaterConfig next;
    std::string error;
    if (!load_settings(options.next_config, next, error)) {
        report.add(Finding::error, "next.settings", "new settings: " + error);
        return;
    }
    ConfigValues values;
    values.appName = next.appName;
    values.currentVersion = next.currentVersion;
    values.patchVersion = next.patchVersion;
    values.tmpPatch = next.tmpPatch;
    values.patch = next.patch;
    values.app = next.app;
    values.versionsDir = next.versionsDir;
    values.versionUrl = next.versionUrl;
    values.publicKey = next.publicKey;
    if (const std::string problem = diagnose_config(values); !problem.empty()) {
        report.add(Finding::error, "next.settings",
                   "new settings: " + options.next_config + ": " + problem +
                       " (config refuses such settings)");
    }
    ByteBuffer bytes;
    VersionManifest manifest;
    if (!check_manifest(report, next_manifest_part, next.versionUrl, bytes, manifest)) return;
    if (next.versionUrl == current.versionUrl) {
        report.add(Finding::warning, "next.url",
                   "new settings: versionUrl is the old settings' " + next.versionUrl +
                       ": the first release there signed with the new key strands every client "
                       "still on the old settings (they hold the old key); give the new settings "
                       "a versionUrl of their own and keep the old one serving releases signed "
                       "with the old key");
        return;
    }
    bool verified = false;
    check_package(report, next_package_part, manifest.fullPackageUrl, manifest.fullPackageSignature,
                  next.publicKey, path_file_name(next.patch), manifest.version, "", verified);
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
    check_settings_release(report, options, settings);
    if (options.has_next_config && !InterruptWatch::requested())
        check_next_settings(report, options, settings);
    return report;
}

Verdict verdict_of(const Report& report, const CheckOptions& options) {
    Verdict verdict;
    std::size_t warnings = 0;
    bool next_error_only = report.has_error();
    for (const Finding& finding : report.findings) {
        if (finding.level == Finding::warning) ++warnings;
        if (finding.level == Finding::error && finding.id.rfind("next.", 0) != 0)
            next_error_only = false;
    }
    const bool strict_refusal = options.strict && warnings > 0;
    verdict.passed = report.staged && !report.has_error() && !strict_refusal;
    if (verdict.passed) {
        verdict.text = "an updater with these settings would stage version " +
                       json_string_literal(report.version);
    } else if (report.staged && next_error_only) {
        verdict.text = "an updater with these settings would stage version " +
                       json_string_literal(report.version) +
                       ", but the new settings would strand the clients that install it";
    } else if (report.staged && !report.has_error()) {
        verdict.text = "--strict: " + std::to_string(warnings) + " warning" +
                       (warnings == 1 ? "" : "s") + " fail the check";
    } else if (!report.has_error() && options.has_installed &&
               report.version == options.installed) {
        verdict.text = "nothing would be staged: the installed version is the server's";
    } else {
        verdict.text = "an updater with these settings would not stage this release";
    }
    return verdict;
}
