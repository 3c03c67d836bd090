/*
 * Loads the updater's settings, derives the channel's URLs from versionUrl, adds what the release
 * folders tell if they are given, and then runs each log through a reader of its own into one
 * shared ClientStats. The releases come before the logs because each request is counted against
 * the finished URLs. A failure before the first log ends the run with its error, while trouble
 * with one log stays in that log's result and the next is read.
 */
#include "publish/stats/stats.h"

#include <string_view>

#include "publish/platform/dir_list.h"
#include "publish/platform/file_io.h"
#include "publish/rules/settings.h"
#include "publish/stats/log_file.h"
#include "publish/text/text.h"
#include "publish/text/url.h"
#include "update/manifest.h"
#include "updater_config.h"
#include "utf8_files.h"

namespace {

// The packages of the releases under dir: one folder per version, each
// holding the manifest under versionUrl's file name and its package under
// the file name of its fullPackageUrl (as `manifest` and `check --release`
// see a release).
bool read_releases(const std::string& dir, const std::string& version_url, ReleaseUrls& urls,
                   std::vector<std::string>& warnings, std::string& error) {
    // Only a directory that cannot be listed fails the whole call; a folder without a readable
    // manifest costs a warning and is passed over.
    std::vector<std::string> versions;
    if (!list_directory(dir, versions)) {
        error = "cannot list the releases in " + dir;
        return false;
    }
    const std::string manifest_name = url::file_name_decoded(version_url);
    for (const std::string& version : versions) {
        const std::string folder = dir + "/" + version + "/";
        VersionManifest manifest;
        if (load_manifest(manifest, folder + manifest_name) != 0) {
            warnings.push_back(folder + manifest_name +
                               " is not a manifest the updater reads; that folder is left out");
            continue;
        }
        // An answer at the manifest's URL of none of these sizes is no manifest of ours.
        if (const std::int64_t size = file_size(folder + manifest_name); size >= 0)
            urls.manifest_sizes.push_back(size);
        ReleasePackage package;
        package.path = percent_decoded(url::target(manifest.fullPackageUrl));
        package.file_name = url::file_name_decoded(manifest.fullPackageUrl);
        package.version = manifest.version;
        // A mismatch is only warned about: the package keeps the version its manifest states, not
        // the folder's name.
        if (manifest.version != version)
            warnings.push_back("the folder " + folder + " holds version " +
                               json_string_literal(manifest.version));
        if (files::names_something_but_a_file(folder + package.file_name)) continue;
        package.size = file_size(folder + package.file_name);
        if (package.size < 0)
            warnings.push_back("no package " + folder + package.file_name +
                               ": its downloads are of unknown completeness");
        // A package whose file is missing is added too, with its negative size, so its path and
        // version are still known.
        urls.packages.push_back(package);
    }
    // Set even when no folder gave a package, which keeps "given but empty" apart from "not
    // given".
    urls.releases_given = true;
    return true;
}

}  // namespace

StatsRun collect_stats(const StatsOptions& options) {
    StatsRun run;
    UpdaterConfig settings;
    std::string ignored;
    if (!load_settings(options.config, settings, ignored)) {
        run.error = "the updater would not load the settings " + options.config;
        return run;
    }
    // Has to precede read_releases, which adds its sizes and packages to these same URLs.
    run.urls = release_urls_of(settings.versionUrl);
    if (!options.releases.empty() &&
        !read_releases(options.releases, settings.versionUrl, run.urls, run.warnings, run.error))
        return run;
    for (const std::string& log : options.logs) {
        LogFileResult file;
        file.path = log;
        // A new reader for each log finds the format afresh, so logs of different formats can be
        // given together.
        LogReader reader;
        LogRecord record;
        ClientStats& stats = run.stats;
        const LogReadResult read = read_log_file(log, options.reading, [&](std::string_view line) {
            ++file.lines;
            switch (reader.read(line, record)) {
            case LogReader::Line::request: add_request(stats, run.urls, options.counting, record); break;
            case LogReader::Line::header: ++stats.header_lines; break;
            case LogReader::Line::unparsed: ++stats.unparsed_lines; break;
            }
            // Ends the reading of a file whose format was not recognized, instead of going through
            // all of it.
            return !reader.gave_up();
        });
        // Overlong lines never reach the handler, so they are added here: 10 lines handed over and
        // 2 too long make 12.
        file.lines += read.overlong_lines;
        stats.lines += file.lines;
        stats.overlong_lines += read.overlong_lines;
        file.format = reader.format();
        file.gzip = read.gzip;
        file.error = read.error;
        // A read error found earlier is kept, and an empty log is no error. A log of nothing but
        // overlong lines does end up here, as its lines are above 0 and no format was found.
        if (file.error.empty() && file.format == LogFormat::unknown && file.lines > 0)
            file.error = "the log " + log + " is in none of the formats stats reads" +
                         (reader.gave_up() ? " (its first " +
                                                 std::to_string(LogReader::detection_lines) +
                                                 " lines say so; the rest was not read)"
                                           : "");
        run.files.push_back(file);
    }
    return run;
}

// An unknown format counts as unread too, since collect_stats turns it into the file's error. With
// no logs the answer is true.
bool every_log_read(const StatsRun& run) {
    for (const LogFileResult& file : run.files)
        if (!file.error.empty()) return false;
    return true;
}
