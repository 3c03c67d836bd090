// check's findings: the manifest and the package fetched once each with the
// updater's own transfer (transfer_url with memory_sink and file_sink), read
// with its own manifest reader and signature check, and what an updater with
// these settings would do with them, and why.

#include "publish/check/live_check.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <random>

#include <curl/curl.h>

#include "net/curl_owners.h"
#include "net/fetch.h"
#include "publish/check/check_rules.h"
#include "publish/check/explain.h"
#include "publish/check/signer_findings.h"
#include "publish/check/transfer_watch.h"
#include "publish/platform/file_io.h"
#include "publish/rules/execution_level.h"
#include "publish/rules/keys.h"
#include "publish/rules/pe_resources.h"
#include "publish/rules/release.h"
#include "publish/rules/settings.h"
#include "publish/rules/settings_digest.h"
#include "publish/rules/version_resource.h"
#include "publish/text/text.h"
#include "publish/text/url.h"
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
    // curl allocates the scheme's text and leaves it to the caller to free, so it gets an owner
    // before anything else can return or throw.
    const unique_curl_text owned(scheme);
    const std::string name = scheme;
    return name == "http" || name == "https";
}

// One thing check fetches, as its findings name it.
struct Part {
    std::string subject;  // the start of its lines: "manifest", "new settings: package"
    std::string id;       // the start of its findings' ids: "manifest", "next.package"
    const char* url_key;  // the setting or manifest key that holds its URL
};
// check_manifest and check_package recognise the main release by the address of these objects, not
// by their text. Pass manifest_part and package_part themselves: a copy would produce the same
// lines but leave the report's status and byte fields unset.
const Part manifest_part{"manifest", "manifest", "versionUrl"};
const Part package_part{"package", "package", "fullPackageUrl"};
const Part next_manifest_part{"new settings: manifest", "next.manifest", "versionUrl"};
const Part next_package_part{"new settings: package", "next.package", "fullPackageUrl"};

// The finding of a transfer that did not answer 200; false then.
bool transfer_answered(Report& report, const Part& part, const std::string& url,
                       const Transfer& transfer, const net::TransferBounds& bounds) {
    // A 200 adds nothing here, since the callers word their own success line. Otherwise the id is
    // joined from both halves: "next.package" and "tls" give "next.package.tls".
    if (transfer.result.status == 200) return true;
    TransferRefusal refusal = explain_transfer(part.subject, url, part.url_key, transfer, bounds);
    report.add(Finding::error, part.id + "." + refusal.id, std::move(refusal.message));
    return false;
}

// The name is appended directly, so temporary_folder must end with a separator. The random number
// makes it unlikely that two checks running at once write to the same file.
std::string temporary_package_path(const std::string& temporary_folder) {
    std::random_device random;
    return temporary_folder + "updater-publish-check-" + std::to_string(random()) + ".tmp";
}

// The first bytes of a file, to tell an HTML page from a package.
std::string file_start(const std::string& path) {
    std::ifstream file = files::input(path, std::ios::binary);
    std::string bytes(512, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than 512 bytes makes the read fail, yet gcount still tells how many bytes
    // came. Cutting to it drops the zero padding, and a file that cannot be opened gives an empty
    // string.
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    return bytes;
}

std::string size_text(std::int64_t bytes) { return std::to_string(bytes) + " bytes"; }

// The finding of a live file against the local one the release was
// published from.
void compare_with_local(Report& report, const std::string& id, const char* what,
                        const std::string& local_path, const Sameness& sameness,
                        const net::HeaderList& cache_headers) {
    // Must be tested first: a Sameness left at its defaults has same false and first_difference
    // -1, and would otherwise be reported as a live file that differs.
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
                   "): a cache between the server and the clients may still serve an older one; "
                   "the answer came with " +
                   cache_headers_text(cache_headers));
}

// An HTML page where a manifest or a package should be.
void add_html_answer(Report& report, const Part& part, const std::string& url,
                     const TransferResult& result, const char* what) {
    // The Content-Type is quoted only when the server sent one, because is_html_answer can also
    // recognise a page by its first character alone.
    report.add(Finding::error, part.id + ".html",
               part.subject + ": the server answers " + url + " with an HTML page" +
                   (result.content_type.empty() ? std::string()
                                                : " (Content-Type: " + result.content_type + ")") +
                   ", not " + what +
                   ": a web server's error or index page, or a portal's; the updater refuses it");
}

// The package's findings. local_package, when not empty, is the file the
// live package must be byte for byte; recorded gets the settings it records.
void check_package(Report& report, const Part& part, const std::string& url,
                   const std::string& signature, const std::string& public_key,
                   const std::string& patch_name, const std::string& manifest_version,
                   const std::string& local_package, const net::TransferBounds& bounds,
                   const Authenticode* previous_signer, bool& verified,
                   RecordedSettings& recorded) {
    const std::string& subject = part.subject;
    const std::string& id = part.id;
    // Only the main package fills the report's package_status and package_bytes. The package of
    // the new settings takes the same path, but must not overwrite them.
    const bool main_package = &part == &package_part;
    // Cleared before the first return, so the caller sees true only when this call reached the
    // signature check and it passed.
    verified = false;
    if (!is_web_url(url)) {
        report.add(Finding::error, id + ".url",
                   subject + ": fullPackageUrl " + json_string_literal(url) +
                       " is not an http:// or https:// URL: the updater cannot download it");
        return;
    }
    const std::string temporary = files::temporary_folder();
    // -1 means there is no local package to measure against; package_file_bound then goes by the
    // free space instead.
    const std::int64_t local_size = local_package.empty() ? -1 : file_size(local_package);
    const std::string path = temporary_package_path(temporary);
    // Removes the temporary file on every return below. It is declared before the file handle and
    // the input stream, so it is destroyed after them and the file is closed by the time it is
    // deleted; Windows commonly refuses to delete an open file.
    const scope_exit remove_later([&path] { files::remove(path); });
    Transfer transfer;
    {
        files::unique_file file(files::open(path, "wb"));
        if (!file) {
            report.add(Finding::error, id + ".transfer",
                       subject + ": cannot create a temporary file " + path);
            return;
        }
        // The transfer only borrows the handle. The inner block ends its use, and the data is
        // flushed before the file is opened again for reading.
        transfer.file = file.get();
        transfer.draw_bar = true;
        const files::VolumeSpace space = files::volume_space(temporary);
        // A negative total means the volume's size is unknown. It is passed as 0, since converting
        // it to the unsigned parameter would make it an enormous volume.
        transfer.file_bound = package_file_bound(
            local_size, space.free_for_user,
            space.total < 0 ? 0 : static_cast<std::uint64_t>(space.total));
        run_transfer(url, transfer, bounds);
        // What the file could not keep at its close is a refused write too.
        if (std::fclose(file.release()) != 0 && transfer.result.status == 200) {
            // Buffered data may reach the disk only at fclose, so a full disk can show up after a
            // transfer that answered 200. These two values steer explain_transfer to its "cannot
            // write the download here" case, as transfer.buffer is not set for a package.
            // release() has given up the handle, so it is not closed twice.
            transfer.result.status = -1;
            transfer.result.sink_refused = true;
        }
    }
    // An interrupted transfer is incomplete because the user stopped it, so no finding is made of
    // it.
    if (InterruptWatch::requested()) return;
    const TransferResult& result = transfer.result;
    if (main_package) report.package_status = result.status;
    // Comes before transfer_answered so that reaching check's own bound gets a finding that names
    // the bound, not one of the general transfer failures.
    if (transfer.over_bound) {
        // The bound is one byte above the local package's size, and the message takes that byte
        // off again. For a local package of 5000 bytes the bound is 5001 and the line says "more
        // than 5000 bytes". A bound from the free space is printed as it is.
        const bool local = local_size >= 0;
        report.add(Finding::error, id + ".size",
                   subject + ": " + url + " sends more than " +
                       std::to_string(transfer.file_bound - (local ? 1 : 0)) + " bytes" +
                       (local ? ", the size of the package you published (" + local_package +
                                    "): it is not that package"
                              : ", what the temporary folder " + temporary +
                                    " holds above the updater's reserve: check stopped there"));
        return;
    }
    if (!transfer_answered(report, part, url, transfer, bounds)) return;
    const std::int64_t bytes = result.bytes_taken;
    if (main_package) report.package_bytes = bytes;
    report.add(Finding::ok, id + ".status",
               subject + ": status 200, " + std::to_string(bytes) + " bytes in " +
                   seconds_text(transfer.seconds()) + " (" + speed_text(bytes, transfer.seconds()) +
                   ")");
    // The bytes > 0 part leaves out an empty body, for which a length of 0 may be exactly what the
    // server announced.
    if (result.announced_length <= 0 && bytes > 0) {
        report.add(Finding::warning, id + ".length",
                   subject +
                       ": the server sends no length (Content-Length): the progress "
                       "window's bar cannot move during a first installation");
    }
    // Does not return: the signature check and the comparison with the local file still run on the
    // empty file and add their own findings.
    if (bytes == 0) {
        report.add(Finding::error, id + ".size", subject + ": the package is empty");
    }

    std::ifstream package = files::input(path, std::ios::binary);
    if (!package) {
        report.add(Finding::error, id + ".transfer", subject + ": cannot read the download back");
        return;
    }
    // Verifies the file as read back from disk, so the verdict covers the bytes that were stored
    // and not only those that passed through the transfer.
    verified = verify_signature(package, public_key, signature);
    package.close();
    // The signature outranks the look of the answer: a package that verifies is a package even if
    // the server labels it text/html. Only one that fails is tested for being a page, which
    // replaces the signature finding with a clearer one.
    const bool html = !verified && is_html_answer(result.content_type, file_start(path));
    if (verified) {
        report.add(Finding::ok, id + ".signature",
                   subject + ": the signature verifies against the settings' publicKey");
    } else if (html) {
        add_html_answer(report, part, url, result, "the package");
    } else {
        report.add(Finding::error, id + ".signature",
                   subject + ": the updater's signature check refuses it: " +
                       explain_signature_refusal(signature, path, public_key));
    }
    // Runs for a refused package and for an HTML page as well, so one pass can report both what is
    // wrong with the answer and that it is not the published file.
    if (!local_package.empty()) {
        compare_with_local(report, "release.package", "package", local_package,
                           compare_files(path, local_package), result.cache_headers);
    }
    // A page has no program resources or signer, so the findings below would only repeat the same
    // mistake in other words. A package that failed its signature check for another reason still
    // goes through them.
    if (html) return;

    if (const auto level = execution_level_finding(execution_level_of_file(path), patch_name))
        report.add(level->level, id + ".manifest", subject + ": " + level->message);
    report.add(
        package_version_finding(product_version_of_file(path), manifest_version, subject, id));
    // Taken even when the signature did not verify. On the earlier returns recorded stays as the
    // caller passed it.
    recorded = recorded_settings_of_file(path);
    // previous_signer is null when there is no earlier release to compare with. The current time
    // is passed in as seconds, so signer_findings need not read the clock.
    for (Finding& finding : signer_findings(authenticode_of_file(path), previous_signer,
                                            static_cast<std::int64_t>(std::time(nullptr)),
                                            subject, id))
        report.add(std::move(finding));
}

// Fetches and reads the manifest at url; false when the updater would stop
// there. cache_headers gets those of the answer.
bool check_manifest(Report& report, const Part& part, const std::string& url,
                    const net::TransferBounds& bounds, ByteBuffer& bytes, VersionManifest& manifest,
                    net::HeaderList& cache_headers) {
    const std::string& subject = part.subject;
    const std::string& id = part.id;
    const bool main_manifest = &part == &manifest_part;
    if (!is_web_url(url)) {
        report.add(Finding::error, id + ".url",
                   subject + ": versionUrl " + json_string_literal(url) +
                       " is not an http:// or https:// URL: the updater cannot fetch it");
        return false;
    }
    Transfer transfer;
    // Setting buffer instead of file sends the body to memory; explain_transfer later relies on
    // the same pointer to tell an oversized manifest from a failed write.
    transfer.buffer = &bytes;
    run_transfer(url, transfer, bounds);
    if (InterruptWatch::requested()) return false;
    // Stored before the test for 200, so the report keeps the status of a refused answer too.
    if (main_manifest) report.manifest_status = transfer.result.status;
    if (!transfer_answered(report, part, url, transfer, bounds)) return false;
    if (main_manifest) report.manifest_bytes = transfer.result.bytes_taken;
    // Handed out before parsing; the caller uses them when the live manifest differs from the
    // local one, to show whether a cache answered.
    cache_headers = transfer.result.cache_headers;
    report.add(Finding::ok, id + ".status",
               subject + ": status 200 from " + url + " in " + seconds_text(transfer.seconds()) +
                   ", " + std::to_string(transfer.result.bytes_taken) + " bytes");
    // The note comes only after a 200 over https, when the certificate check it describes has
    // taken place.
    if (url.rfind("https://", 0) == 0)
        report.add(Finding::note, id + ".tls", subject + ": " + trust_note());

    ManifestReason reason;
    // The reader returns 0 on success. The test for HTML comes only after a refusal, so a manifest
    // the reader accepts is never turned down for its Content-Type.
    if (parse_manifest(manifest, bytes.data(), bytes.size(), reason) != 0) {
        const std::string start(bytes.data(), std::min<std::size_t>(bytes.size(), 512));
        if (is_html_answer(transfer.result.content_type, start)) {
            add_html_answer(report, part, url, transfer.result, "a manifest");
        } else {
            report.add(Finding::error, id + ".parse",
                       subject + ": the updater's reader refuses it: " + describe(reason));
        }
        return false;
    }
    report.add(Finding::ok, id + ".parse",
               subject + ": the updater's reader reads it: version " +
                   json_string_literal(manifest.version) +
                   (manifest.silent ? ", installer run with /S" : ", installer run without /S"));
    return true;
}

// The release the settings point at, as an updater with them meets it; what
// its package records of the settings it installs.
RecordedSettings check_settings_release(Report& report, const CheckOptions& options,
                                        const UpdaterConfig& settings) {
    // Returned with its default values when the manifest fails. check_next_settings then still
    // gets a value to compare, one that says nothing about the live package.
    RecordedSettings recorded;
    ByteBuffer bytes;
    VersionManifest manifest;
    net::HeaderList cache_headers;
    if (!check_manifest(report, manifest_part, settings.versionUrl, options.bounds, bytes, manifest,
                        cache_headers)) {
        return recorded;
    }
    report.version = manifest.version;
    for (Finding& finding :
         version_findings(manifest.version, options.installed, options.has_installed))
        report.add(std::move(finding));
    // Any difference counts, not only a higher version: with "1.5.0" installed, a manifest saying
    // "1.4.0" is wanted as well. Without an installed version the release is always wanted.
    const bool wanted = !options.has_installed || manifest.version != options.installed;

    std::string local_package;
    if (options.has_release) {
        // The local manifest is looked up under the last part of versionUrl with its escapes
        // decoded, so a release folder must hold it under the name it has on the server.
        const std::string local_manifest =
            path_in_folder(options.release_dir, url::file_name_decoded(settings.versionUrl));
        std::string local;
        const bool readable = read_whole_file(local_manifest, local);
        Sameness sameness;
        // When the file cannot be read, sameness keeps its defaults, and readable == false makes
        // compare_with_local report just that.
        if (readable) sameness = compare_bytes(std::string_view(bytes.data(), bytes.size()), local);
        compare_with_local(report, "release.manifest", "manifest", local_manifest, sameness,
                           cache_headers);
        // The package the published manifest names: a stale live manifest
        // names the previous one.
        VersionManifest published;
        const bool parsed = readable && parse_manifest(published, local.data(), local.size()) == 0;
        // Needs a different version, not merely different bytes. Two manifests of the same version
        // that differ get only the error above, since a pending upload of a new version does not
        // explain them.
        if (parsed && !sameness.same && published.version != manifest.version) {
            // The package goes up first and the manifest last: between the
            // two the live manifest is still the previous release's.
            report.add(Finding::note, "release.upload",
                       "release: the live manifest is version " +
                           json_string_literal(manifest.version) + ", the one you published " +
                           json_string_literal(published.version) +
                           ": if its upload is not finished, check again once the manifest is "
                           "up; if it is, a cache still serves the previous one");
        }
        // If the live manifest still names 1.4 and the published one 1.5, the local file is the
        // package of 1.5, and a live package of 1.4 is reported as different. The live manifest's
        // name is the fallback when the published one cannot be read or parsed.
        local_package = path_in_folder(
            options.release_dir,
            url::file_name_decoded(parsed ? published.fullPackageUrl : manifest.fullPackageUrl));
    }

    // The previous release's signer, whose subject this one must keep.
    Authenticode previous;
    if (options.has_previous_release) {
        std::string problem;
        const std::string package =
            release_package_in(options.previous_release_dir, settings.versionUrl, problem);
        // An empty path means no package was found, with the reason in problem. The finding is
        // added and the check of the live package goes on.
        if (package.empty())
            report.add(Finding::error, "previous.release", "previous release: " + problem);
        else
            previous = authenticode_of_file(package);
    }
    bool verified = false;
    check_package(report, package_part, manifest.fullPackageUrl, manifest.fullPackageSignature,
                  settings.publicKey, path_file_name(settings.patch), manifest.version,
                  local_package, options.bounds, options.has_previous_release ? &previous : nullptr,
                  verified, recorded);
    // An updater would stage this release only if its version differs from the installed one and
    // its package passed the signature check. Other errors in the report do not change this value.
    report.staged = wanted && verified;
    return recorded;
}

// The settings a rotation release ships, before it ships: the live package
// installs them, they load, their versionUrl serves a manifest, and its
// package verifies with their key.
void check_next_settings(Report& report, const CheckOptions& options, const UpdaterConfig& current,
                         const RecordedSettings& installed) {
    UpdaterConfig next;
    std::string error;
    // "MZ" opens every Windows program file. Testing for it before load_settings gives a publisher
    // who passed the installer an explanation instead of a parse error.
    if (file_start(options.next_config).rfind("MZ", 0) == 0) {
        // An installer keeps its files compressed in its own format: the
        // settings it installs are read where it installed them.
        report.add(Finding::error, "next.settings",
                   "new settings: " + options.next_config +
                       " is a program, not a settings file: give --next-config the updater.cfg "
                       "you packed with --settings; check compares it with the digest the live "
                       "package records of the settings it installs");
        return;
    }
    if (!load_settings(options.next_config, next, error)) {
        report.add(Finding::error, "next.settings", "new settings: " + error);
        return;
    }
    std::string next_bytes;
    // The digest is taken over the file's bytes as they are on disk, not over the parsed values,
    // so even a changed blank or line ending makes it a different settings file.
    if (read_whole_file(options.next_config, next_bytes))
        report.add(
            installed_settings_finding(installed, sha256_hex(next_bytes), options.next_config));
    // Settings that load but have a problem do not end the check: the manifest and package behind
    // them are still fetched, so one run shows all of it.
    if (const std::string problem = diagnose_config(next, ""); !problem.empty()) {
        report.add(Finding::error, "next.settings",
                   "new settings: " + options.next_config + ": " + problem +
                       " (config refuses such settings)");
    }
    ByteBuffer bytes;
    VersionManifest manifest;
    net::HeaderList cache_headers;
    if (!check_manifest(report, next_manifest_part, next.versionUrl, options.bounds, bytes,
                        manifest, cache_headers)) {
        return;
    }
    // Stops before the package: at a shared URL the live release is the one already checked with
    // the old settings, and testing its signature with the new key would only bury this warning
    // under a failure.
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
    RecordedSettings unused;
    // The empty path and the null pointer switch off the comparisons with a local package and with
    // a previous signer. verified and unused only fill the parameters; what counts here are the
    // findings added to the report.
    check_package(report, next_package_part, manifest.fullPackageUrl, manifest.fullPackageSignature,
                  next.publicKey, path_file_name(next.patch), manifest.version, "", options.bounds,
                  nullptr, verified, unused);
}

}  // namespace

Report check_live_release(const CheckOptions& options, std::string& error) {
    Report report;
    UpdaterConfig settings;
    // The only failure told through error: the report returned with it is empty. Everything found
    // later becomes a finding in the report, so a caller has to look at both.
    if (!load_settings(options.config, settings, error)) return report;
    // Faulty settings do not stop the check. The live release is still fetched with them, because
    // installed clients may be running with just these values.
    for (const std::string& problem : diagnose_deployed_settings(settings, ""))
        report.add(Finding::error, "settings", "settings: " + problem);
    int modulus_bytes = 0;
    if (const std::string problem = diagnose_public_key(settings.publicKey, modulus_bytes);
        !problem.empty()) {
        report.add(Finding::error, "settings.publicKey", "settings: publicKey: " + problem);
    }

    // Must outlive every transfer below, since it holds curl's global state for as long as it
    // exists.
    const CurlGlobal curl;
    // Runs first because the new settings are judged against what the live package records, which
    // is known only once that package has been downloaded.
    const RecordedSettings installed = check_settings_release(report, options, settings);
    // After an interrupt the second round of downloads is skipped, and the findings gathered so
    // far are returned.
    if (options.has_next_config && !InterruptWatch::requested())
        check_next_settings(report, options, settings, installed);
    return report;
}
