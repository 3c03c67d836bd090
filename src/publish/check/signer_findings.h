#pragma once

// What verify and check say about a package's Authenticode signer: who
// signed it, and what a client's Windows will make of it. Facts only; the
// trust decision is Windows' own, on the client.

#include <cstdint>
#include <string>
#include <vector>

#include "publish/report/finding.h"
#include "publish/rules/authenticode.h"

// A certificate that expires within this many seconds of now, on a signature
// without a time stamp, is warned about.
constexpr std::int64_t signer_expiry_warning_seconds = 30LL * 86400;

// The findings about a package's signature at the time now (seconds since
// 1970): the signer named (a note), a warning when it is missing or
// unreadable, or when the certificate expires within 30 days (or has
// expired) and there is no time stamp; an error when previous (the previous
// release's package, may be null) was signed and this one is signed by
// another subject or not at all. subject starts each line ("package"),
// id each finding's id ("package" gives "package.signer", ...).
[[nodiscard]] std::vector<Finding> signer_findings(const Authenticode& signature,
                                                   const Authenticode* previous, std::int64_t now,
                                                   const std::string& subject = "package",
                                                   const std::string& id = "package");

// The package of the release published from folder: the manifest under
// versionUrl's file name there, and the package under the file name of its
// fullPackageUrl. Empty with error set when it cannot be found.
[[nodiscard]] std::string release_package_in(const std::string& folder,
                                             const std::string& version_url, std::string& error);
