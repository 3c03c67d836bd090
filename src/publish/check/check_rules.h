#pragma once

// The decisions of `check` that need no network: what an answer is, what
// to advise, how the installed version and the package's own version go with
// the manifest's, and what the local release files are called.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "publish/check/live_check.h"
#include "publish/rules/settings_digest.h"
#include "publish/rules/version_resource.h"

// Whether an answer is an HTML page: its Content-Type says so (text/html,
// application/xhtml+xml), or its first byte after a byte-order mark and
// blanks is '<'. A web server's error or index page, a login page of a
// portal, a CDN's block page: none of them is a manifest or a package.
[[nodiscard]] bool is_html_answer(std::string_view content_type, std::string_view body_start);

// The cache headers of an answer, as "Age: 120, X-Cache: HIT", in the order
// given; "no cache headers" when there are none. Values as the server sent
// them (the caller escapes what it prints).
[[nodiscard]] std::string cache_headers_text(
    const std::vector<std::pair<std::string, std::string>>& headers);

// The error of a redirected request. The manifest's URL lives in every
// installed updater.cfg, so no advice about it reaches the installed clients:
// they must keep getting 200 at the URL they have. A package's URL is the
// manifest's, which the publisher changes at will.
// subject starts the line ("manifest", "new settings: package").
[[nodiscard]] std::string redirect_advice(const std::string& subject, bool is_manifest, int status,
                                          const std::string& url, const std::string& target);

// The version's findings: the name on its own, and against the installed one
// (has_installed). Either side ending with a dot or a blank, or the two
// differing only so or in letter case, is one folder to Windows and an
// error.
std::vector<Finding> version_findings(const std::string& version, const std::string& installed,
                                      bool has_installed);

// The finding about a package's ProductVersion against the manifest's
// version: ok when byte-equal, a note when equal once trailing ".0" parts
// are dropped or when the package has none, an error otherwise.
// subject starts the line and the id ("package", or "new settings: package"
// with the id "next.package").
[[nodiscard]] Finding package_version_finding(const ProductVersion& product,
                                              const std::string& manifest_version,
                                              const std::string& subject = "package",
                                              const std::string& id = "package");

// Why a package does not go with a manifest's version (empty when it does, or
// when it has no ProductVersion), and a note to print (empty when none).
[[nodiscard]] std::string manifest_version_refusal(const ProductVersion& product,
                                                   const std::string& version,
                                                   const std::string& package, std::string& note);

// The most bytes check keeps of a live package in its temporary file. With
// the local release's package (local_size >= 0), one byte more than it: a
// larger live package is not the one published, and one more byte shows it.
// Otherwise what the temporary folder's volume holds above the updater's own
// reserve (update/reserve.h) at free_bytes of volume_bytes; -1 (no bound)
// when neither is known.
[[nodiscard]] std::int64_t package_file_bound(std::int64_t local_size, std::int64_t free_bytes,
                                              std::uint64_t volume_bytes);

// Whether the live package installs the new settings of a key rotation: the
// digest it records (pack --settings) against new_digest, the SHA-256 of the
// settings file at new_path. ok when the same; an error when it records other
// settings (its clients would get those) or none (they keep the old ones);
// a note when the package could not be read. The id is "next.installed".
[[nodiscard]] Finding installed_settings_finding(const RecordedSettings& recorded,
                                                 const std::string& new_digest,
                                                 const std::string& new_path);

// How the bytes of a live file compare with a local one.
struct Sameness {
    bool readable = false;  // the local file could be read
    bool same = false;
    std::int64_t live_size = 0, local_size = 0;
    std::int64_t first_difference = -1;  // the first byte that differs, -1 when none
};
[[nodiscard]] Sameness compare_bytes(std::string_view live, std::string_view local);
[[nodiscard]] Sameness compare_files(const std::string& live_path, const std::string& local_path);
