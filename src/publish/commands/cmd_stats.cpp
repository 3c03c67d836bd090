// updater-publish stats: the clients of a release, as the server's access
// logs show them.

#include <ostream>

#include "publish/cli/cli.h"
#include "publish/cli/commands.h"
#include "publish/cli/publish.h"
#include "publish/stats/stats.h"

int run_stats(const StatsOptions& options, std::ostream& out, std::ostream& err) {
    const StatsRun run = collect_stats(options);
    for (const std::string& warning : run.warnings)
        err << "updater-publish stats: warning: " << warning << "\n";
    if (!run.error.empty()) {
        err << "updater-publish stats: " << run.error << "\n";
        return exit_failure;
    }
    out << (options.json ? stats_json(run, options) : stats_text(run, options));
    // The counts of the other logs are worth having; the exit code says one was lost.
    if (!every_log_read(run)) {
        for (const LogFileResult& file : run.files)
            if (!file.error.empty()) err << "updater-publish stats: " << file.error << "\n";
        return exit_failure;
    }
    return exit_ok;
}

namespace {

int command_stats(const Invocation& call, std::ostream& out, std::ostream& err) {
    StatsOptions options;
    options.config = call.value("config");
    options.releases = call.value("releases");
    options.logs = call.files;
    options.json = call.has("json");
    return run_stats(options, out, err);
}

}  // namespace

const Command stats_command{
    "stats",
    "count manifest requests and package downloads in the server's access logs",
    {Option::required("config"), Option::value("releases"), Option::flag("json")},
    one_or_more_files,
    "usage: updater-publish stats --config updater.cfg [--releases DIR] [--json] ACCESS_LOG...\n"
    "\n"
    "Reads access logs in the combined format of nginx and Apache (plain or .gz, several may be\n"
    "given) and reports per day, for the release channel of updater.cfg's versionUrl:\n"
    "  - manifest requests (GET of versionUrl) with their statuses: each one is a normal start\n"
    "    or a first installation; second instances and installation runs ask for nothing;\n"
    "  - package downloads per file name, complete (status 200 with as many bytes as the package\n"
    "    has) or cut short. The sizes come from --releases DIR, one folder per version, each a\n"
    "    release as manifest wrote it (the manifest under versionUrl's file name, the package\n"
    "    under the file name of its fullPackageUrl); without it completeness is unknown;\n"
    "  - every 3xx, 4xx and 5xx answer on these URLs.\n"
    "The log sees addresses, not clients: clients behind one address look like one, a package\n"
    "downloaded again after a failed installation counts again, and the requests of check and\n"
    "rehearse count as clients. --json prints one document for monitoring. Exit code 0 when the\n"
    "logs were read, 1 when the settings or a log could not be read, 2 for a wrong command line.\n",
    command_stats,
};
