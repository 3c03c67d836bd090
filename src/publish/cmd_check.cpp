// updater-publish check: the live release as an updater with these settings
// would meet it.

#include <cstdlib>
#include <ostream>

#include "publish/commands.h"
#include "publish/live_check.h"
#include "publish/report_render.h"
#include "publish/transfer_watch.h"

namespace {

// Turns the command line into CheckOptions, lets check_live_release gather a Report, and hands
// that to verdict_of, whose verdict feeds both the chosen renderer and the exit code. The options
// are checked before anything is fetched. An interrupt or an error ends the run before rendering,
// so out receives either a report or nothing.
int run_check(const Invocation& call, std::ostream& out, std::ostream& err) {
    CheckOptions options;
    options.config = call.value("config");
    options.has_installed = call.has("installed");
    options.installed = call.value("installed");
    if (call.has("stall-seconds")) {
        const std::string value = call.value("stall-seconds");
        char* end = nullptr;
        const long seconds = std::strtol(value.c_str(), &end, 10);
        // strtol leaves end at the first character it did not read, so "60s" stops at the s and is
        // refused. A number too large for long comes back as LONG_MAX and fails the upper bound.
        if (value.empty() || *end != '\0' || seconds < 1 || seconds > 3600)
            return usage_error(call, err, "--stall-seconds must be a number from 1 to 3600");
        options.bounds.stall_seconds = seconds;
    }

    std::string error;
    bool was_interrupted = false;
    Report report;
    {
        // The watch lives only as long as the check, and requested() is read inside the block,
        // while the watch is still in place.
        const InterruptWatch watch;
        report = check_live_release(options, error);
        was_interrupted = InterruptWatch::requested();
    }
    // Tested before error, so a cancelled run is reported as interrupted whatever error the check
    // left behind.
    if (was_interrupted) return failure(call, err, "interrupted");
    if (!error.empty()) return failure(call, err, error);

    const Verdict verdict = verdict_of(report, options);
    if (call.has("json"))
        render_json(report, verdict, out);
    else
        render_text(report, verdict, out);
    // The verdict decides the exit code alike for text and JSON, so a script may choose either
    // format.
    return verdict.passed ? exit_ok : exit_failure;
}

}  // namespace

const Command check_command{
    "check",
    "fetch the live release as an updater with an updater.cfg would, and say why it\n"
    "would or would not stage it",
    {Option::required("config"), Option::value("installed"), Option::flag("json"),
     Option::value("stall-seconds")},
    0,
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
    "Without --installed the release is checked as a first installation sees it.\n",
    run_check,
};
