// updater-publish stats: the clients of a release, as the server's access
// logs show them.

#include <ostream>
#include <string>

#include "net/printable.h"
#include "publish/commands/cmd_stats.h"
#include "publish/commands/commands.h"
#include "publish/stats/stats.h"

// The messages name the releases' folders and the logs: escaped on the way
// to a terminal, as the report is.
int run_stats(const StatsOptions& options, std::ostream& out, std::ostream& err) {
    // Trouble comes back in three places of the result: warnings, which stop nothing; run.error,
    // which ends the run without a report; and an error per log file, which still lets the report
    // out.
    const StatsRun run = collect_stats(options);
    // Printed before run.error is looked at, so the warnings gathered so far are seen even when
    // the run as a whole fails.
    for (const std::string& warning : run.warnings)
        err << "updater-publish stats: warning: " << net::printable(warning) << "\n";
    if (!run.error.empty()) {
        err << "updater-publish stats: " << net::printable(run.error) << "\n";
        return exit_failure;
    }
    // The report goes to out alone and the messages to err, so redirected --json output holds just
    // the document, even when a log failed.
    out << (options.json ? stats_json(run, options) : stats_text(run, options));
    // The counts of the other logs are worth having; the exit code says one was lost.
    if (!every_log_read(run)) {
        // Named after the report, one message for each file whose error is set. With three logs of
        // which one broke off, the report is printed, one message follows and the exit code is
        // exit_failure.
        for (const LogFileResult& file : run.files)
            if (!file.error.empty())
                err << "updater-publish stats: " << net::printable(file.error) << "\n";
        return exit_failure;
    }
    return exit_ok;
}

namespace {

// Turns the parsed command line into StatsOptions and leaves the work to run_stats, which knows
// nothing of Invocation and so can be called with options built elsewhere.
int command_stats(const Invocation& call, std::ostream& out, std::ostream& err) {
    StatsOptions options;
    options.config = call.value("config");
    // Not mandatory in the row: when it was not given, value() falls back to an empty string.
    options.releases = call.value("releases");
    options.logs = call.files;
    // A flag is stored with an empty value, so only has() can tell whether it was given;
    // value("json") would look the same either way.
    options.json = call.has("json");
    return run_stats(options, out, err);
}

}  // namespace

// The limits in the help text are taken from LogReadLimits and StatsLimits, so changing a default
// there changes the help too. The division by 1024 drops any remainder: a limit of 1536 bytes
// would read as 1 KiB. Because the text is put together at run time, the row is filled during
// static initialization, and a static initializer in another file cannot count on finding it
// ready.
const Command stats_command{
    "stats",
    "count manifest requests and package downloads in the server's access logs",
    {Option::required("config"), Option::value("releases"), Option::flag("json")},
    one_or_more_files,
    "usage: updater-publish stats --config updater.cfg [--releases DIR] [--json] ACCESS_LOG...\n"
    "\n"
    "Reads access logs (plain or .gz, several may be given, each in its own format): nginx/Apache\n"
    "combined, Amazon S3 server access, CloudFront standard (W3C, by its #Fields: line),\n"
    "Cloudflare Logpush (JSON lines) or Google Cloud Storage usage (CSV); each file's format is\n"
    "found from its first lines and named. It reports per day, for the release channel of\n"
    "updater.cfg's versionUrl:\n"
    "  - manifest requests (GET of versionUrl) with their statuses: each one is a normal start\n"
    "    or a first installation; second instances and installation runs ask for nothing. A 200\n"
    "    whose size matches no published manifest is named: an HTML page, not a manifest;\n"
    "  - package downloads per file name: complete, cut short (fewer bytes than the package has,\n"
    "    or the host says the client went away: CloudFront's 000 or Error, nginx's 499), ranges\n"
    "    (206) and not modified (304). The sizes come from --releases DIR, one folder per\n"
    "    version, each a release as manifest wrote it (the manifest under versionUrl's file\n"
    "    name, the package under the file name of its fullPackageUrl); without it only S3's\n"
    "    object size tells completeness;\n"
    "  - every other answer on these URLs (3xx, 4xx, 5xx) with its path.\n"
    "Every line is counted: on the release's URLs, other requests, not in the log's format (an\n"
    "impossible date too), headers, or longer than " +
        std::to_string(LogReadLimits{}.max_line_bytes / 1024) +
        " KiB (skipped unread). At most\n" + std::to_string(StatsLimits{}.max_keys_per_day) +
        " packages and as many failures are kept per day, the rest counted together; a .gz\n"
        "stops at " +
        std::to_string(LogReadLimits{}.max_gzip_ratio) +
        " times its size. A log that cannot be read to its end is named and the others\n"
        "still count.\n"
        "The log sees addresses, not clients: clients behind one address look like one, a\n"
        "package downloaded again after a failed installation counts again, and the requests of\n"
        "check and rehearse count as clients. --json prints one document for monitoring. Exit\n"
        "code 0 when every log was read, 1 when the settings or a log could not be read (after\n"
        "the report of the others), 2 for a wrong command line.\n",
    command_stats,
};
