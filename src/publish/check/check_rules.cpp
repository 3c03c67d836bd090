/*
 * Turns facts gathered about a release, such as HTTP answers, version strings, package resources,
 * digests and file bytes, into findings and message texts. The functions keep no shared state:
 * callers pass in what they measured and get back a value, and disk is touched just where two
 * files are compared. Severity is chosen by what an installed client would experience, so a fact
 * that could not be established becomes a note instead of an error. Finding ids are fixed strings
 * or a caller's prefix plus a suffix, while the message carries the actual values, quoted as JSON
 * literals where versions appear.
 */
#include "publish/check/check_rules.h"

#include <algorithm>
#include <fstream>

#include "publish/rules/release.h"
#include "publish/rules/windows_names.h"
#include "publish/text/text.h"
#include "update/reserve.h"
#include "update/update_check.h"
#include "utf8_files.h"

// The declared type decides first; the body is consulted when the header does not already say
// HTML. "Text/HTML; charset=utf-8" is cut at the semicolon and lowercased, so parameters and
// letter case do not matter.
bool is_html_answer(std::string_view content_type, std::string_view body_start) {
    std::string type = lower_ascii(std::string(content_type.substr(0, content_type.find(';'))));
    type.erase(0, type.find_first_not_of(" \t"));
    // For a type of blanks alone, the line above has already emptied the string; find_last_not_of
    // then gives npos, and npos + 1 wraps to 0, which erases nothing.
    type.erase(type.find_last_not_of(" \t") + 1);
    if (type == "text/html" || type == "application/xhtml+xml") return true;
    // A UTF-8 byte order mark is not in the blank set below, so left in place it would be taken
    // for the first character and hide a following '<'.
    if (body_start.substr(0, 3) == "\xEF\xBB\xBF") body_start.remove_prefix(3);
    const std::size_t first = body_start.find_first_not_of(" \t\r\n");
    // Any leading '<' counts, so XML is reported too, while JSON starting with '{' is not. An
    // empty or all-blank body gives false.
    return first != std::string_view::npos && body_start[first] == '<';
}

// Keeps the order of the input and repeats duplicate names as they come; an empty list yields a
// phrase, so the result can be put into a sentence directly.
std::string cache_headers_text(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string text;
    for (const auto& [name, value] : headers) {
        if (!text.empty()) text += ", ";
        text += name + ": " + value;
    }
    return text.empty() ? "no cache headers" : text;
}

// The advice differs because of who holds the URL. Installed clients carry the manifest's address
// in their own settings, so it must keep answering there; the package's address stands in the
// manifest and can be edited. An empty target gets a generic phrase in both branches, and url is
// used for the manifest alone.
std::string redirect_advice(const std::string& subject, bool is_manifest, int status,
                            const std::string& url, const std::string& target) {
    const std::string where = target.empty() ? std::string("another URL") : target;
    if (is_manifest) {
        return subject + ": status " + std::to_string(status) + " to " + where +
               ": the updater does not follow redirects, and the installed clients keep asking " +
               url +
               " (their updater.cfg's versionUrl): serve the manifest there with status 200; "
               "move versionUrl only through an update that ships new settings";
    }
    return subject + ": status " + std::to_string(status) +
           ": the updater does not follow redirects; point fullPackageUrl at " +
           (target.empty() ? std::string("the final URL") : target) +
           " in the manifest (the signature stays valid)";
}

// Findings accumulate: an empty or badly spelled version does not end the check, so one call can
// report several problems. The comparison with the installed version comes last because it needs
// has_installed.
std::vector<Finding> version_findings(const std::string& version, const std::string& installed,
                                      bool has_installed) {
    std::vector<Finding> findings;
    if (version.empty()) {
        findings.push_back({Finding::error, "version.empty",
                            "version: the version is empty: an installed empty version reads as "
                            "\"nothing installed\", so every start would be a first installation"});
    }
    if (const std::string problem = diagnose_version_spelling(version); !problem.empty()) {
        // The same diagnosis has two severities: a trailing dot or blank is an error, since
        // Windows drops it from folder names, and other spelling problems are warnings.
        findings.push_back({has_trailing_dot_or_blank(version) ? Finding::error : Finding::warning,
                            "version.spelling", "version: " + problem});
    }
    if (!has_installed) {
        findings.push_back({Finding::note, "version.installed",
                            "version: no --installed given: checked as a first installation, "
                            "which downloads the package whatever its version"});
        return findings;
    }
    const std::string server = json_string_literal(version);
    const std::string other = json_string_literal(installed);
    switch (version_spelling(version, installed)) {
        case VersionSpelling::identical:
            findings.push_back({Finding::note, "version.same",
                                "version: the server's version equals the installed " + other +
                                    ": the updater stages nothing (the package is checked all "
                                    "the same)"});
            break;
        case VersionSpelling::same_folder_case:
            findings.push_back({Finding::error, "version.case",
                                "version: " + server + " differs from the installed " + other +
                                    " only in letter case: Windows opens the same folder for "
                                    "both, so the package would be installed into the installed "
                                    "version's own folder"});
            break;
        case VersionSpelling::same_folder_trail: {
            // Strips the whole run of trailing dots and blanks: "1.2. ." becomes "1.2". A name
            // made of nothing else becomes empty, as npos + 1 is 0.
            const auto trimmed = [](const std::string& name) {
                return name.substr(0, name.find_last_not_of(" .") + 1);
            };
            // The two names are already known to share a folder, so a difference left after
            // trimming can be put down to case: "1.0-RC." and "1.0-rc" still differ, "1.0." and
            // "1.0" do not.
            const bool also_case = trimmed(version) != trimmed(installed);
            findings.push_back(
                {Finding::error, "version.trailing",
                 "version: " + server + " and the installed " + other +
                     " differ only in a trailing dot or blank" +
                     (also_case ? " and letter case" : "") +
                     ", which Windows drops from a folder name: the updater takes them for two "
                     "versions and Windows for one folder, so every other start installs the "
                     "package again (the installer must record the manifest's version byte for "
                     "byte)"});
            break;
        }
        case VersionSpelling::different:
            // This case can add two findings, the warning about the installed spelling and then
            // the ok below. back() needs a non-empty string, so the guard must be false for an
            // empty installed version.
            if (has_trailing_dot_or_blank(installed)) {
                findings.push_back(
                    {Finding::warning, "version.installed-spelling",
                     "version: the installed " + other + " ends with " +
                         (installed.back() == ' ' ? "a blank" : "a dot") +
                         ": an installer that records the version so writes another spelling "
                         "of the manifest's, and every other start would install it again"});
            }
            findings.push_back({Finding::ok, "version.differs",
                                "version: " + server + " differs from the installed " + other +
                                    ": the updater downloads the package (any difference, also "
                                    "an older version)"});
            break;
    }
    return findings;
}

// Compares the version inside the package with the one the manifest announces. The id is the
// caller's prefix plus ".version", which lets several packages be told apart in one report.
Finding package_version_finding(const ProductVersion& product, const std::string& manifest_version,
                                const std::string& subject, const std::string& id) {
    const std::string version = json_string_literal(manifest_version);
    // Without a ProductVersion there is nothing to compare, so the result is a note that names the
    // reason and the release is not failed for it.
    if (product.state != ProductVersion::found) {
        const char* what = product.state == ProductVersion::not_a_program
                               ? "is not a Windows program"
                           : product.state == ProductVersion::no_version_resource
                               ? "has no version resource"
                               : "has a version resource without a ProductVersion string";
        return {Finding::note, id + ".version",
                subject + ": the package " + what + ", so whether it is the manifest's version " +
                    version + " cannot be checked (NSIS: VIAddVersionKey ProductVersion)"};
    }
    const std::string product_text = json_string_literal(product.text);
    switch (compare_product_version(product.text, manifest_version)) {
        case VersionPairing::equal:
            return {Finding::ok, id + ".version",
                    subject + ": its ProductVersion is the manifest's version " + version};
        case VersionPairing::equal_but_zeros:
            return {Finding::note, id + ".version",
                    subject + ": its ProductVersion " + product_text +
                        " is the manifest's version " + version + " but for trailing .0 parts"};
        // Leaves the switch for the error below, which keeps a return on every path.
        case VersionPairing::mismatch:
            break;
    }
    return {Finding::error, id + ".version",
            subject + ": its ProductVersion is " + product_text + ", not the manifest's version " +
                version +
                ": most likely the previous version's package, which clients would install, "
                "stay on the old version, and download again on every start"};
}

// An empty result means the version is accepted, and other text is the reason to refuse. The
// caller should look at note as well, since an accepted version may still carry a remark there.
std::string manifest_version_refusal(const ProductVersion& product, const std::string& version,
                                     const std::string& package, std::string& note) {
    // Cleared before any return, so text from an earlier call cannot be mistaken for this one's
    // remark.
    note.clear();
    // A package that states no version cannot contradict the given one, so it is let through
    // without a remark.
    if (product.state != ProductVersion::found) return "";
    switch (compare_product_version(product.text, version)) {
        case VersionPairing::equal:
            return "";
        case VersionPairing::equal_but_zeros:
            note = "the package's ProductVersion " + json_string_literal(product.text) +
                   " is --version " + json_string_literal(version) + " but for trailing .0 parts";
            return "";
        case VersionPairing::mismatch:
            break;
    }
    return "the package " + package + " says it is version " + json_string_literal(product.text) +
           " (its ProductVersion), not " + json_string_literal(version) +
           ": clients would install it, find themselves on the old version and install it again "
           "on every start";
}

// Gives the largest size worth accepting for the package file. A negative local_size means there
// is no local file to compare with; zero is a real size and gives a bound of 1.
std::int64_t package_file_bound(std::int64_t local_size, std::int64_t free_bytes,
                                std::uint64_t volume_bytes) {
    // With a local package of 1000 bytes the bound is 1001: one extra byte is enough to prove the
    // other file longer, and reading further would add nothing.
    if (local_size >= 0) return local_size + 1;
    // With no size to expect, disk space sets the limit: what is free beyond the reserve computed
    // for this volume.
    return room_above_reserve(free_bytes, reserve_bytes(volume_bytes));
}

// A negative first_difference stands for "none found", and same is derived from it. Two empty
// inputs are the same.
Sameness compare_bytes(std::string_view live, std::string_view local) {
    Sameness sameness;
    sameness.readable = true;
    sameness.live_size = static_cast<std::int64_t>(live.size());
    sameness.local_size = static_cast<std::int64_t>(local.size());
    const auto differ = std::mismatch(live.begin(), live.end(), local.begin(), local.end());
    // mismatch stops at the end of the shorter input, so both ends must be tested. "abc" against
    // "abcd" stops at 3 with local bytes left over, and 3 is reported as the first difference.
    if (differ.first != live.end() || differ.second != local.end())
        sameness.first_difference = differ.first - live.begin();
    sameness.same = sameness.first_difference < 0;
    return sameness;
}

// Reads both files in step, so packages of any size need two 64 KiB buffers. If either cannot be
// opened, the result is returned before readable is set.
Sameness compare_files(const std::string& live_path, const std::string& local_path) {
    Sameness sameness;
    std::ifstream live = files::input(live_path, std::ios::binary);
    std::ifstream local = files::input(local_path, std::ios::binary);
    if (!live || !local) return sameness;
    sameness.readable = true;
    std::string a(64 * 1024, '\0'), b(64 * 1024, '\0');
    std::int64_t offset = 0;
    for (;;) {
        live.read(a.data(), static_cast<std::streamsize>(a.size()));
        local.read(b.data(), static_cast<std::streamsize>(b.size()));
        // The last block is usually short and puts the stream into a failed state, but gcount
        // still tells how many bytes arrived; later reads count 0.
        const auto got_a = static_cast<std::size_t>(live.gcount());
        const auto got_b = static_cast<std::size_t>(local.gcount());
        sameness.live_size += static_cast<std::int64_t>(got_a);
        sameness.local_size += static_cast<std::int64_t>(got_b);
        // Once a difference is known the blocks are no longer compared, but reading goes on so
        // that both sizes come out complete.
        if (sameness.first_difference < 0) {
            const Sameness piece =
                compare_bytes(std::string_view(a.data(), got_a), std::string_view(b.data(), got_b));
            // piece counts from the start of its block: a difference at byte 10 of the second
            // block is 65536 + 10 = 65546 in the file.
            if (!piece.same) sameness.first_difference = offset + piece.first_difference;
        }
        // The counts differ when one file ends first. That block has then already set
        // first_difference, so the smaller step cannot shift a later result.
        offset += static_cast<std::int64_t>(std::min(got_a, got_b));
        if (got_a == 0 && got_b == 0) break;
        // Reaching the end of a file sets eofbit and failbit but not badbit, so bad() picks out
        // real read errors while one file is merely shorter.
        if (live.bad() || local.bad()) {
            sameness.readable = false;
            return sameness;
        }
    }
    sameness.same = sameness.first_difference < 0;
    return sameness;
}

// Checks that the live package delivers the new settings by comparing the digest it records with
// that of the local file. An unread package is a note, a package recording none is an error, and a
// recorded digest goes on to the comparison.
Finding installed_settings_finding(const RecordedSettings& recorded, const std::string& new_digest,
                                   const std::string& new_path) {
    const std::string id = "next.installed";
    switch (recorded.state) {
        case RecordedSettings::not_read:
            return {Finding::note, id,
                    "new settings: the live package could not be read, so which settings it "
                    "installs is not known"};
        case RecordedSettings::none:
            return {Finding::error, id,
                    "new settings: the live package installs no new settings (it records none "
                    "in its version resource, as pack --settings does): clients that install it "
                    "keep their old settings and the key rotation does not happen"};
        case RecordedSettings::found:
            break;
    }
    // An empty new_digest never counts as a match, even against an empty recorded one. The
    // comparison is exact text, so both digests must use the same letter case.
    if (!new_digest.empty() && recorded.digest == new_digest) {
        return {Finding::ok, id,
                "new settings: the live package installs these settings, byte for byte " +
                    new_path + " (SHA-256 " + new_digest + ")"};
    }
    // Its text is the package's: a digest's length at most.
    const std::string recorded_text = recorded.digest.size() <= 64
                                          ? recorded.digest
                                          : recorded.digest.substr(0, 64) + "...";
    // Both digests are shown so they can be compared by eye; a recorded text of 70 characters
    // appears as its first 64 followed by dots.
    return {Finding::error, id,
            "new settings: the live package installs other settings than " + new_path +
                " (it records SHA-256 " + recorded_text + ", the file's is " +
                new_digest +
                "): installed clients would get those; pack the release again with --settings " +
                new_path};
}
