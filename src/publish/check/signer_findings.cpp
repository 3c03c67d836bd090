/*
 * Puts into words what Windows will make of a package's Authenticode signature, and locates the
 * previous release's package for comparison. signer_findings works in two passes: the switch
 * judges this signature by itself, then the lines after it compare its signer's subject with the
 * previous release's, so one signature can collect findings from both. release_package_in only
 * builds a path from the folder and the manifest there; it reads no signature itself.
 */
#include "publish/check/signer_findings.h"

#include "publish/text/text.h"
#include "publish/text/url.h"
#include "publish/platform/file_io.h"
#include "update/manifest.h"

std::vector<Finding> signer_findings(const Authenticode& signature, const Authenticode* previous,
                                     std::int64_t now, const std::string& subject,
                                     const std::string& id) {
    std::vector<Finding> findings;
    const std::string signer_id = id + ".signer";
    switch (signature.state) {
        case Authenticode::not_a_program:
            // The package's manifest finding already says it is no program.
            return findings;
        case Authenticode::not_signed:
            findings.push_back(
                {Finding::warning, signer_id,
                 subject + ": not signed (Authenticode): Windows shows \"Unknown publisher\" and "
                           "SmartScreen and virus scanners warn more often (pack --sign-pkcs12 "
                           "or --sign-pkcs11-module signs what it builds)"});
            break;
        case Authenticode::unreadable:
            findings.push_back({Finding::warning, signer_id,
                                subject + ": " + signer_text(signature) +
                                    ": Windows will treat it as not signed or badly signed"});
            break;
        case Authenticode::signed_file: {
            findings.push_back({Finding::note, signer_id, subject + ": " + signer_text(signature)});
            const AuthenticodeSigner& signer = signature.signer;
            // One comparison covers a certificate that expires soon and one that has expired, as
            // the difference is then negative. With 2591999 seconds left it warns, with exactly
            // 2592000 (30 days) it does not. A time-stamped signature is exempt because Windows
            // judges it by the time of signing.
            if (!signer.time_stamped && signer.not_after - now < signer_expiry_warning_seconds) {
                const std::string when = utc_time_text(signer.not_after);
                findings.push_back(
                    {Finding::warning, signer_id + ".expiry",
                     subject + ": the signer's certificate " +
                         (signer.not_after <= now ? "expired " + when
                                                  : "expires " + when + ", within 30 days,") +
                         " and the signature has no time stamp: from then on Windows no longer "
                         "accepts it (sign with pack --timestamp-url, and renew the certificate "
                         "under the same subject)"});
            }
            break;
        }
    }
    // Without a signed previous release there is no subject to keep, so the comparison ends here.
    // The null test must come before the state is read.
    if (previous == nullptr || previous->state != Authenticode::signed_file) return findings;
    const std::string& before = previous->signer.subject;
    // An unreadable signature gets here too, so after a signed release it yields both its own
    // warning and this error.
    if (signature.state != Authenticode::signed_file) {
        findings.push_back({Finding::error, signer_id + ".subject",
                            subject + ": the previous release was signed by \"" + before +
                                "\", this one is not: Windows will present it as another, "
                                "unknown publisher's"});
    } else if (signature.signer.subject != before) {
        findings.push_back(
            {Finding::error, signer_id + ".subject",
             subject + ": signed by \"" + signature.signer.subject +
                 "\", the previous release by \"" + before +
                 "\": Windows will treat this version as another publisher's, and its "
                 "SmartScreen reputation starts again (renew a certificate under the same "
                 "subject)"});
    }
    return findings;
}

std::string release_package_in(const std::string& folder, const std::string& version_url,
                               std::string& error) {
    const std::string manifest_path =
        path_in_folder(folder, url::file_name_decoded(version_url));
    std::string bytes;
    if (!read_whole_file(manifest_path, bytes)) {
        error = "cannot read the previous release's manifest " + manifest_path;
        return {};
    }
    VersionManifest manifest;
    if (parse_manifest(manifest, bytes.data(), bytes.size()) != 0) {
        error = "the previous release's manifest " + manifest_path + " does not read";
        return {};
    }
    // Only the file name of the URL is used, so the host and directories it is served from don't
    // matter to the lookup in folder.
    return path_in_folder(folder, url::file_name_decoded(manifest.fullPackageUrl));
}
