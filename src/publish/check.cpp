// updater-publish check: fetches the live manifest and package with the
// updater's own transfer (fetch_url with memory_sink and file_sink), reads
// them with its own manifest reader and signature check, and says in one
// line per finding what an updater with these settings would do, and why.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "net/curl_owners.h"
#include "net/fetch.h"
#include "publish/check_rules.h"
#include "publish/file_io.h"
#include "publish/publish.h"
#include "update/config.h"
#include "update/manifest.h"
#include "utf8_files.h"
#include "verify/signature.h"

namespace {

using Clock = std::chrono::steady_clock;

// Set by Ctrl-C: the transfer under way ends through its progress callback,
// so the temporary package is removed on the ordinary way out. A second
// Ctrl-C ends the tool at once (the handler is reset when it runs).
volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_interrupt(int) {
    interrupted = 1;
    std::signal(SIGINT, SIG_DFL);
}

struct InterruptGuard {
    using Handler = void (*)(int);
    Handler previous;
    InterruptGuard() : previous(std::signal(SIGINT, on_interrupt)) { interrupted = 0; }
    ~InterruptGuard() { std::signal(SIGINT, previous == SIG_ERR ? SIG_DFL : previous); }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
};

// What one transfer through fetch_url showed, besides its status.
struct Transfer {
    int status = -1;
    ByteBuffer* buffer = nullptr;  // memory_sink's target, or
    std::FILE* file = nullptr;     // file_sink's
    bool refused_by_sink = false;  // the sink took less than it was offered
    std::int64_t bytes = 0;
    std::int64_t announced = 0;  // the length the server sent, 0 when none
    Clock::time_point started, last_byte, ended;
    Progress bar;
    bool draw_bar = false;

    double seconds() const { return std::chrono::duration<double>(ended - started).count(); }
    double quiet_seconds() const {
        return std::chrono::duration<double>(ended - last_byte).count();
    }
};

std::size_t counting_sink(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t taken = transfer.buffer != nullptr
                                  ? memory_sink(data, size, count, transfer.buffer)
                                  : file_sink(data, size, count, transfer.file) * size;
    if (taken < size * count) transfer.refused_by_sink = true;
    transfer.bytes += static_cast<std::int64_t>(taken);
    transfer.last_byte = Clock::now();
    return transfer.buffer != nullptr ? taken : taken / (size == 0 ? 1 : size);
}

int watching_progress(void* context, curl_off_t download_total, curl_off_t downloaded, curl_off_t,
                      curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(context);
    if (download_total > 0 && transfer.announced == 0) {
        transfer.announced = download_total;
        if (transfer.draw_bar) transfer.bar = progress_start("downloading", download_total, 0);
    }
    progress_set(transfer.bar, downloaded);
    return interrupted != 0 ? 1 : 0;
}

void run_transfer(const std::string& url, Transfer& transfer) {
    transfer.started = transfer.last_byte = Clock::now();
    transfer.status =
        fetch_url(url.c_str(), counting_sink, &transfer, watching_progress, &transfer);
    transfer.ended = Clock::now();
    progress_finish(transfer.bar);
}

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

bool is_tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_CRL_BADFILE:
            return true;
        default:
            return false;
    }
}

std::string tls_backend() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->ssl_version != nullptr ? info->ssl_version : "no TLS library";
}

// Where this check's certificate verdict comes from, and what a client adds.
std::string trust_note() {
#ifdef _WIN32
    return "the certificate and host name were checked with " + tls_backend() +
           " against this machine's Windows root store; clients also check revocation, so a "
           "client that cannot reach the certificate's revocation server may still refuse it";
#else
    return "the certificate and host name were checked with " + tls_backend() +
           " against this machine's Linux trust store; Windows clients check with Schannel "
           "against Windows' own root store and also check revocation, so run check on Windows "
           "as well before relying on it";
#endif
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

std::string speed_text(std::int64_t bytes, double seconds) {
    char text[48];
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    if (rate >= 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f MiB/s", rate / (1024 * 1024));
    else
        std::snprintf(text, sizeof text, "%.1f KiB/s", rate / 1024);
    return text;
}

// Whether the updater's transfer fetches this URL at all: the scheme as the
// library reads it (in any letter case, and http when none is written), one of
// the two it allows.
bool is_web_url(const std::string& url) {
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                                CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return false;
    }
    char* scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
    const std::unique_ptr<char, decltype(&curl_free)> owned(scheme, curl_free);
    const std::string name = scheme;
    return name == "http" || name == "https";
}

struct Report {
    std::vector<Finding> findings;
    std::string version;
    int manifest_status = -1, package_status = -1;
    std::int64_t manifest_bytes = -1, package_bytes = -1;
    bool staged = false;

    void add(Finding::Level level, std::string id, std::string message) {
        findings.push_back({level, std::move(id), std::move(message)});
    }
    bool has_error() const {
        for (const Finding& finding : findings)
            if (finding.level == Finding::error) return true;
        return false;
    }
};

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
    struct Remove {
        std::string path;
        ~Remove() { files::remove(path); }
    } remove_later{path};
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
    if (interrupted != 0) return;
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

Report run_check(const std::string& config_path, const std::string& installed, bool has_installed,
                 std::string& error) {
    Report report;
    std::string public_key;
    if (!path_exists(config_path) || load_config("", "", config_path) != 0) {
        error = path_exists(config_path)
                    ? "the updater would not load " + config_path +
                          " (it needs one JSON object with all nine keys as strings)"
                    : "cannot read the settings " + config_path;
        return report;
    }
    const UpdaterConfig settings = updater_config;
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
    if (interrupted != 0) return report;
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
    for (Finding& finding : version_findings(manifest.version, installed, has_installed))
        report.findings.push_back(std::move(finding));
    const bool wanted = !has_installed || manifest.version != installed;

    const std::size_t slash = settings.patch.find_last_of("\\/");
    const std::string patch_name =
        slash == std::string::npos ? settings.patch : settings.patch.substr(slash + 1);
    bool verified = false;
    check_package(report, manifest.fullPackageUrl, manifest.fullPackageSignature,
                  settings.publicKey, patch_name, verified);
    report.staged = wanted && verified;
    return report;
}

const char* level_name(Finding::Level level) {
    switch (level) {
        case Finding::ok:
            return "ok";
        case Finding::note:
            return "note";
        case Finding::warning:
            return "warning";
        case Finding::error:
            return "error";
    }
    return "";
}

const char check_usage[] =
    "usage: updater-publish check --config updater.cfg [--installed VERSION] [--json]\n"
    "           [--stall-seconds N]\n"
    "\n"
    "Fetches the live release as an updater with these settings would: the manifest at\n"
    "versionUrl and the package it names, with the updater's own transfer (http and https only,\n"
    "no redirect followed, only status 200, a manifest of at most 1 MiB, a transfer ended when\n"
    "the server sends nothing for 60 s, or N with --stall-seconds), its own manifest reader and\n"
    "its own signature check against the settings' publicKey. Prints one line per finding:\n"
    "status, redirect target, TLS failure, time, size, whether the manifest reads, the version\n"
    "against --installed (and names Windows treats as another spelling of it), whether the\n"
    "server sends the package's length, its size, speed and signature, and whether the package\n"
    "asks to run as the invoker. The exit code is 0 only when the release would be staged and\n"
    "nothing is wrong; 1 otherwise. --json prints one JSON document instead.\n"
    "Without --installed the release is checked as a first installation sees it.\n";

}  // namespace

int command_check(const Arguments& args, std::ostream& out, std::ostream& err) {
    std::string config, installed;
    bool has_config = false, has_installed = false, json = false;
    long stall_seconds = net::stall_limit_seconds;
    const auto usage = [&](const std::string& message) {
        err << "updater-publish check: " << message << " (see updater-publish check --help)\n";
        return exit_usage;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i], value;
        const bool takes_value = arg.rfind("--config", 0) == 0 ||
                                 arg.rfind("--installed", 0) == 0 ||
                                 arg.rfind("--stall-seconds", 0) == 0;
        if (arg == "--help" || arg == "-h") {
            out << check_usage;
            return exit_ok;
        }
        if (arg == "--json") {
            json = true;
            continue;
        }
        if (!takes_value)
            return usage(arg.rfind("--", 0) == 0 ? "unknown option " + arg
                                                 : "unexpected argument " + arg);
        if (const std::size_t equals = arg.find('='); equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return usage(arg + " needs a value");
        }
        if (arg == "--config") {
            config = value;
            has_config = true;
        } else if (arg == "--installed") {
            installed = value;
            has_installed = true;
        } else if (arg == "--stall-seconds") {
            char* end = nullptr;
            stall_seconds = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || stall_seconds < 1 || stall_seconds > 3600)
                return usage("--stall-seconds must be a number from 1 to 3600");
        } else {
            return usage("unknown option " + arg);
        }
    }
    if (!has_config) return usage("--config is required");

    const long saved_stall = net::stall_limit_seconds;
    net::stall_limit_seconds = stall_seconds;
    std::string error;
    bool was_interrupted = false;
    Report report;
    {
        const InterruptGuard guard;
        report = run_check(config, installed, has_installed, error);
        was_interrupted = interrupted != 0;
    }
    net::stall_limit_seconds = saved_stall;
    if (was_interrupted) {
        err << "updater-publish check: interrupted\n";
        return exit_failure;
    }
    if (!error.empty()) {
        err << "updater-publish check: " << error << "\n";
        return exit_failure;
    }
    const bool passed = report.staged && !report.has_error();
    std::string verdict;
    if (passed) {
        verdict = "an updater with these settings would stage version " +
                  json_string_literal(report.version);
    } else if (!report.has_error() && has_installed && report.version == installed) {
        verdict = "nothing would be staged: the installed version is the server's";
    } else {
        verdict = "an updater with these settings would not stage this release";
    }

    if (json) {
        nlohmann::ordered_json document;
        document["staged"] = passed;
        document["verdict"] = verdict;
        document["version"] = report.version;
        document["manifestStatus"] = report.manifest_status;
        document["manifestBytes"] = report.manifest_bytes;
        document["packageStatus"] = report.package_status;
        document["packageBytes"] = report.package_bytes;
        nlohmann::ordered_json findings = nlohmann::ordered_json::array();
        for (const Finding& finding : report.findings) {
            findings.push_back({{"level", level_name(finding.level)},
                                {"id", finding.id},
                                {"message", finding.message}});
        }
        document["findings"] = findings;
        out << document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
            << "\n";
    } else {
        for (const Finding& finding : report.findings) {
            std::string level = level_name(finding.level);
            level.resize(8, ' ');
            out << level << finding.message << "\n";
        }
        out << (passed ? "staged   " : "refused  ") << verdict << "\n";
    }
    return passed ? exit_ok : exit_failure;
}

namespace {

std::uint32_t little_endian(const std::string& bytes, std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

}  // namespace

ExecutionLevel execution_level(
    const std::function<bool(std::uint64_t, std::size_t, std::string&)>& read_at) {
    std::string bytes;
    const auto read = [&](std::uint64_t offset, std::size_t size) {
        return read_at(offset, size, bytes) && bytes.size() == size;
    };
    if (!read(0, 64) || bytes.compare(0, 2, "MZ") != 0) return ExecutionLevel::not_a_program;
    const std::uint32_t pe = little_endian(bytes, 0x3c, 4);
    if (!read(pe, 24) || bytes.compare(0, 4, std::string("PE\0\0", 4)) != 0)
        return ExecutionLevel::not_a_program;
    const std::uint32_t sections = little_endian(bytes, 6, 2);
    const std::uint32_t optional_size = little_endian(bytes, 20, 2);
    const std::uint64_t optional = pe + 24;
    if (!read(optional, optional_size) || optional_size < 2) return ExecutionLevel::not_a_program;
    const std::uint32_t magic = little_endian(bytes, 0, 2);
    const std::size_t directories = magic == 0x20b ? 112 : 96;
    if (optional_size < directories + 3 * 8) return ExecutionLevel::no_manifest;
    const std::uint32_t resource_rva = little_endian(bytes, directories + 2 * 8, 4);
    if (resource_rva == 0) return ExecutionLevel::no_manifest;

    // The section that holds the resource directory: RVAs map to file offsets
    // through it.
    std::uint32_t section_rva = 0, section_raw = 0, section_size = 0;
    bool found = false;
    for (std::uint32_t i = 0; i < sections && !found; ++i) {
        if (!read(optional + optional_size + 40ull * i, 40)) return ExecutionLevel::not_a_program;
        const std::uint32_t virtual_size = little_endian(bytes, 8, 4);
        const std::uint32_t rva = little_endian(bytes, 12, 4);
        const std::uint32_t raw_size = little_endian(bytes, 16, 4);
        if (resource_rva >= rva && resource_rva < rva + std::max(virtual_size, raw_size)) {
            section_rva = rva;
            section_raw = little_endian(bytes, 20, 4);
            section_size = raw_size;
            found = true;
        }
    }
    if (!found) return ExecutionLevel::no_manifest;
    const std::uint64_t base = section_raw + (resource_rva - section_rva);
    const auto to_offset = [&](std::uint32_t rva) -> std::uint64_t {
        return static_cast<std::uint64_t>(section_raw) + (rva - section_rva);
    };

    // Type RT_MANIFEST (24), then the first name, then the first language.
    const auto entry = [&](std::uint64_t directory, bool match_type, std::uint32_t& target) {
        if (!read(directory, 16)) return false;
        const std::uint32_t count = little_endian(bytes, 12, 2) + little_endian(bytes, 14, 2);
        for (std::uint32_t i = 0; i < count && i < 4096; ++i) {
            if (!read(directory + 16 + 8ull * i, 8)) return false;
            const std::uint32_t name = little_endian(bytes, 0, 4);
            if (match_type && name != 24) continue;
            target = little_endian(bytes, 4, 4);
            return true;
        }
        return false;
    };
    std::uint32_t target = 0;
    if (!entry(base, true, target) || (target & 0x80000000u) == 0)
        return ExecutionLevel::no_manifest;
    if (!entry(base + (target & 0x7fffffffu), false, target) || (target & 0x80000000u) == 0)
        return ExecutionLevel::no_manifest;
    if (!entry(base + (target & 0x7fffffffu), false, target) || (target & 0x80000000u) != 0)
        return ExecutionLevel::no_manifest;
    if (!read(base + target, 16)) return ExecutionLevel::no_manifest;
    const std::uint32_t data_rva = little_endian(bytes, 0, 4);
    const std::uint32_t data_size = little_endian(bytes, 4, 4);
    if (data_size == 0 || data_size > 1024 * 1024 || data_rva < section_rva ||
        data_rva - section_rva > section_size || !read(to_offset(data_rva), data_size)) {
        return ExecutionLevel::no_manifest;
    }

    const std::string& text = bytes;
    const std::size_t element = text.find("requestedExecutionLevel");
    if (element == std::string::npos) return ExecutionLevel::not_requested;
    const std::size_t close = text.find('>', element);
    const std::string tag =
        text.substr(element, close == std::string::npos ? 512 : close - element);
    const std::size_t level = tag.find("level");
    if (level == std::string::npos) return ExecutionLevel::not_requested;
    const std::size_t quote = tag.find_first_of("\"'", level);
    if (quote == std::string::npos) return ExecutionLevel::unknown;
    const std::size_t end = tag.find(tag[quote], quote + 1);
    const std::string value = tag.substr(quote + 1, end == std::string::npos ? 0 : end - quote - 1);
    if (value == "asInvoker") return ExecutionLevel::as_invoker;
    if (value == "highestAvailable") return ExecutionLevel::highest_available;
    if (value == "requireAdministrator") return ExecutionLevel::administrator;
    return ExecutionLevel::unknown;
}

ExecutionLevel execution_level_of_file(const std::string& path) {
    std::ifstream file = files::input(path, std::ios::binary);
    if (!file) return ExecutionLevel::not_a_program;
    return execution_level([&](std::uint64_t offset, std::size_t size, std::string& bytes) {
        file.clear();
        file.seekg(static_cast<std::streamoff>(offset));
        bytes.assign(size, '\0');
        file.read(bytes.data(), static_cast<std::streamsize>(size));
        bytes.resize(static_cast<std::size_t>(file.gcount()));
        return true;
    });
}
