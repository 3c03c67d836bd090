// updater-publish verify: whether this updater would accept a package with
// its manifest, and why not.

#include <ctime>
#include <ostream>

#include "net/printable.h"
#include "publish/check/check_rules.h"
#include "publish/check/signer_findings.h"
#include "publish/commands/commands.h"
#include "publish/platform/file_io.h"
#include "publish/rules/release.h"
#include "publish/rules/settings.h"
#include "publish/rules/version_resource.h"
#include "publish/text/text.h"

namespace {

// The steps run from what decides acceptance to what is only worth knowing: pick the public key,
// check the package and manifest against it, compare the product version, then look at the
// Authenticode signer. A failure in one step returns at once, so the later ones are reported only
// for a package that passed the earlier ones.
int run_verify(const Invocation& call, std::ostream& out, std::ostream& err) {
    const bool has_key = call.has("public-key");
    const bool has_config = call.has("config");
    // The two are equal when both were given or neither was. Past this test exactly one is
    // present, so the else branch below can take --config for granted.
    if (has_key == has_config) {
        return usage_error(call, err, "give either --public-key or --config");
    }
    // Only the --config branch reads --updater-dir; beside --public-key it would be ignored
    // without a word.
    if (has_key && call.has("updater-dir")) {
        return usage_error(call, err, "--updater-dir goes with --config");
    }
    std::string public_key;
    if (has_key) {
        // public_key receives the contents of the file, not its path, so both branches leave the
        // same kind of value for check_release.
        if (!read_whole_file(call.value("public-key"), public_key)) {
            return failure(call, err, "cannot read the public key " + call.value("public-key"));
        }
    } else {
        std::string error;
        UpdaterConfig settings;
        if (!load_settings(call.value("config"), settings, error))
            return failure(call, err, "refused: " + error);
        public_key = settings.publicKey;
        // Settings already deployed are checked all the same; what cannot
        // work is said beside the verdict.
        for (const std::string& problem :
             diagnose_deployed_settings(settings, call.value("updater-dir")))
            warn(call, err, problem);
    }

    // The order of the positional arguments matters: the package is first and the manifest second,
    // as the usage line gives them. The row's count of 2 is what makes both indexes valid.
    const std::string& package = call.files[0];
    const ReleaseCheck check = check_release(package, call.files[1], public_key);
    // Given before the verdict, so they appear for a refused package as well.
    for (const std::string& warning : check.warnings) {
        warn(call, err, warning);
    }
    if (!check.accepted) {
        // Only the first reason is shown, and the general wording stands in when the check refused
        // without naming one.
        std::string reason =
            check.reasons.empty() ? "the updater refuses it" : check.reasons.front();
        return failure(call, err, "refused: " + reason);
    }
    // Accepted all the same: the updater does not read the version resource,
    // but clients would install the package again on every start.
    std::string note;
    // An empty string means the versions agree. A mismatch is only a warning and leaves the exit
    // code alone.
    if (const std::string mismatch = manifest_version_refusal(product_version_of_file(package),
                                                              check.version, package, note);
        !mismatch.empty()) {
        warn(call, err, mismatch);
    }
    // This line is out before the signer is examined, so a run can print it and still end with
    // exit_failure, for example when --previous shows another signer. The exit code, not this
    // line, is the final answer.
    out << "accepted: the updater would stage " << package << " as version "
        << json_string_literal(check.version) << "\n";

    // Who signed the program (Authenticode), and against the previous
    // release's signer with --previous.
    Authenticode previous;
    if (call.has("previous")) {
        previous = authenticode_of_file(call.value("previous"));
        // The unreadable state alone does not end the run: only when the file's size cannot be had
        // either is the path itself reported. A file that is there but whose signature could not
        // be read goes on to signer_findings.
        if (previous.state == Authenticode::unreadable && file_size(call.value("previous")) < 0)
            return failure(call, err, "cannot read --previous " + call.value("previous"));
    }
    // The names are the file's text: printed escaped.
    std::string signer_error;
    // The pointer is null when --previous was not given, which keeps that case apart from a
    // previous package that carries no signature. The current time is passed in as seconds for the
    // expiry findings.
    for (const Finding& finding :
         signer_findings(authenticode_of_file(package), call.has("previous") ? &previous : nullptr,
                         static_cast<std::int64_t>(std::time(nullptr)))) {
        // An error is held back until the loop ends, so the findings after it are still printed;
        // of several errors the last is kept. warn escapes its message itself, while the line
        // written straight to out has to be escaped here.
        if (finding.level == Finding::error)
            signer_error = net::printable(finding.message);
        else if (finding.level == Finding::warning)
            warn(call, err, finding.message);
        else
            out << net::printable(finding.message) << "\n";
    }
    if (!signer_error.empty()) return failure(call, err, signer_error);
    return exit_ok;
}

}  // namespace

// None of the options is marked required, since a row cannot express that exactly one of two must
// be given; run_verify enforces that itself.
const Command verify_command{
    "verify",
    "check whether the updater would accept a package with its manifest",
    {Option::value("public-key"), Option::value("config"), Option::value("updater-dir"),
     Option::value("previous")},
    2,
    "usage: updater-publish verify PACKAGE MANIFEST (--public-key PUBLIC.pem | --config "
    "updater.cfg\n"
    "           [--updater-dir DIR\\]) [--previous PACKAGE]\n"
    "\n"
    "Says whether this updater would accept the package with the manifest, checked with the\n"
    "updater's own manifest reader and signature check, and why not when it would not: a\n"
    "manifest it refuses, a key it cannot read (for example a PKCS#1 \"RSA PUBLIC KEY\" block),\n"
    "a signature that is not one line of base64 or has the wrong size, a signature made with\n"
    "another key, or a package changed since it was signed. Exit code 0 when accepted, 1 when\n"
    "refused. A warning says when the package's ProductVersion names another version than the\n"
    "manifest's. With --config the public key is the publicKey of that updater.cfg, and\n"
    "warnings name settings that cannot work (see config --help; an absolute versionsDir among\n"
    "them); --updater-dir as for config.\n"
    "Once accepted, it names the package's Authenticode signer (subject, issuer, expiry, time\n"
    "stamp or none) and warns when there is none, or when the certificate expires within 30\n"
    "days and there is no time stamp. --previous PACKAGE: the previous release's package; when\n"
    "it was signed and this one is signed by another subject or not at all, exit code 1, since\n"
    "Windows would treat the new version as another publisher's.\n",
    run_verify,
};
