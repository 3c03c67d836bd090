// updater-publish check: the live release as an updater with these settings
// would meet it.

#include <ostream>

#include "publish/check/live_check.h"
#include "publish/check/transfer_watch.h"
#include "publish/commands/commands.h"
#include "publish/report/report_render.h"

namespace {

// Translates the command line into CheckOptions, runs the check, and renders the report. The
// report goes to out only when the check ran to its end; an interruption or an error prints a
// message to err and no partial report, so a reader of --json gets a whole document or nothing.
int run_check(const Invocation& call, std::ostream& out, std::ostream& err) {
    CheckOptions options;
    options.config = call.value("config");
    // The has_ members travel beside the values so that the check can tell an option that was left
    // out from one given with an empty value.
    options.has_installed = call.has("installed");
    options.installed = call.value("installed");
    options.has_release = call.has("release");
    options.release_dir = call.value("release");
    options.has_previous_release = call.has("previous-release");
    options.previous_release_dir = call.value("previous-release");
    options.has_next_config = call.has("next-config");
    options.next_config = call.value("next-config");
    options.strict = call.has("strict");
    // Without the option the bounds keep the default they were constructed with. The accepted
    // range is 1 to 3600, so 0 cannot be used to switch the limit off.
    if (call.has("stall-seconds")) {
        std::int64_t seconds = 0;
        // This error lives only in the if statement; the one declared further down belongs to the
        // check itself.
        if (std::string error; !integer_option(call, "stall-seconds", 1, 3600, seconds, error))
            return usage_error(call, err, error);
        options.bounds.stall_seconds = seconds;
    }

    std::string error;
    bool was_interrupted = false;
    Report report;
    {
        // Needs a name: an unnamed temporary would be destroyed at the end of this statement,
        // before the check starts. The braces end the watch as soon as the check is over, so
        // rendering runs outside it.
        const InterruptWatch watch;
        report = check_live_release(options, error);
        // Read while the watch still exists and kept in a variable declared outside the braces,
        // because the decision is made after the watch is gone.
        was_interrupted = InterruptWatch::requested();
    }
    // Comes before the error test, so a check that was cut short is reported as interrupted even
    // when it also left an error text.
    if (was_interrupted) return failure(call, err, "interrupted");
    if (!error.empty()) return failure(call, err, error);

    // The options are passed along with the report because --strict changes what counts as
    // passing. Both renderers receive this same verdict and the exit code comes from it too, so
    // text, JSON and exit code agree.
    const Verdict verdict = verdict_of(report, options);
    if (call.has("json"))
        render_json(report, verdict, out);
    else
        render_text(report, verdict, out);
    return verdict.passed ? exit_ok : exit_failure;
}

}  // namespace

// Ties the option names to run_check, which looks them up by the same strings; a renamed option
// has to change here, there and in the usage text. Option::required must be given, Option::value
// may be left out, and Option::flag takes no value. The 0 means no file arguments, and the last
// member is the function that runs the command.
const Command check_command{
    "check",
    "fetch the live release as an updater with an updater.cfg would, and say why it\n"
    "would or would not stage it",
    {Option::required("config"), Option::value("installed"), Option::flag("json"),
     Option::value("stall-seconds"), Option::value("release"), Option::value("next-config"),
     Option::flag("strict"), Option::value("previous-release")},
    0,
    "usage: updater-publish check --config updater.cfg [--installed VERSION] [--json]\n"
    "           [--stall-seconds N] [--release DIR] [--next-config NEW.cfg] [--strict]\n"
    "           [--previous-release DIR]\n"
    "\n"
    "Fetches the live release as an updater with these settings would: the manifest at\n"
    "versionUrl and the package it names, with the updater's own transfer (http and https only,\n"
    "no redirect followed, only status 200, a manifest of at most 1 MiB, a transfer ended when\n"
    "the server sends nothing for 60 s, or N with --stall-seconds), its own manifest reader and\n"
    "its own signature check against the settings' publicKey. Prints one line per finding:\n"
    "status, redirect target, TLS failure, time, size, whether the manifest reads, the version\n"
    "against --installed (and names Windows treats as another spelling of it), whether the\n"
    "server sends the package's length, its size, speed and signature, whether the package\n"
    "asks to run as the invoker, whether its version resource's ProductVersion is the\n"
    "manifest's version, and who signed it (Authenticode: subject, issuer, expiry, time stamp;\n"
    "a warning when it is not signed, or expires within 30 days without a time stamp). An HTML\n"
    "page served instead of the manifest or the package is named as one. Text that came from\n"
    "the network is printed with control characters as \\xNN and bidirectional and invisible\n"
    "format controls as \\u{XXXX}.\n"
    "The exit code is 0 only when the release would be staged and nothing is wrong; 1\n"
    "otherwise. --strict fails on any warning as well. --json prints one JSON document instead.\n"
    "Without --installed the release is checked as a first installation sees it.\n"
    "\n"
    "--release DIR: the folder the release was published from, holding the manifest under\n"
    "versionUrl's file name and the package under its fullPackageUrl's (decoded) file name;\n"
    "the live manifest and package must be byte for byte those files, and a difference names\n"
    "the cache headers that came with the answer (a cache still serving an older release).\n"
    "--next-config NEW.cfg: the settings a key rotation release ships, checked before it\n"
    "ships: the live package must install these very bytes (pack --settings records the\n"
    "SHA-256 of the settings it installs in the package's version resource; a package that\n"
    "records other settings, or none, is an error), they must load as config loads them,\n"
    "their versionUrl must answer 200 with a manifest the updater reads and, when it is not\n"
    "the old versionUrl, its package must verify with their publicKey; the same versionUrl\n"
    "is a warning (clients still on the old settings would be stranded by the first release\n"
    "signed with the new key).\n"
    "--previous-release DIR: the previous release's folder (as --release): an error when its\n"
    "package was signed and this one is signed by another subject or not at all, since\n"
    "Windows then treats the new version as another publisher's.\n",
    run_check,
};
