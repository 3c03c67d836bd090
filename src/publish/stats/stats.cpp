#include "publish/stats/stats.h"

#include <cstdio>

#include "publish/platform/dir_list.h"
#include "publish/rules/settings.h"
#include "publish/stats/log_file.h"
#include "publish/text/text.h"
#include "update/manifest.h"
#include "updater_config.h"
#include "utf8_files.h"

namespace {

std::string url_file_name_decoded(const std::string& url) {
    const std::string path = request_path(url);
    const std::string plain = path.substr(0, path.find('?'));
    return percent_decoded(plain.substr(plain.rfind('/') + 1));
}

// The packages of the releases under dir: one folder per version, each
// holding the manifest under versionUrl's file name and its package under
// the file name of its fullPackageUrl (as `manifest` and `check --release`
// see a release).
bool read_releases(const std::string& dir, const std::string& version_url, ReleaseUrls& urls,
                   std::vector<std::string>& warnings, std::string& error) {
    std::vector<std::string> versions;
    if (!list_directory(dir, versions)) {
        error = "cannot list the releases in " + dir;
        return false;
    }
    const std::string manifest_name = url_file_name_decoded(version_url);
    for (const std::string& version : versions) {
        const std::string folder = dir + "/" + version + "/";
        VersionManifest manifest;
        if (load_manifest(manifest, folder + manifest_name) != 0) {
            warnings.push_back(folder + manifest_name +
                               " is not a manifest the updater reads; that folder is left out");
            continue;
        }
        ReleasePackage package;
        package.path = percent_decoded(request_path(manifest.fullPackageUrl));
        package.file_name = url_file_name_decoded(manifest.fullPackageUrl);
        package.version = manifest.version;
        if (manifest.version != version)
            warnings.push_back("the folder " + folder + " holds version " +
                               json_string_literal(manifest.version));
        if (files::names_something_but_a_file(folder + package.file_name)) continue;
        const files::unique_file file(files::open(folder + package.file_name, "rb"));
        if (file && std::fseek(file.get(), 0, SEEK_END) == 0) package.size = std::ftell(file.get());
        if (package.size < 0)
            warnings.push_back("no package " + folder + package.file_name +
                               ": its downloads are of unknown completeness");
        urls.packages.push_back(package);
    }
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
    run.urls = release_urls_of(settings.versionUrl);
    if (!options.releases.empty() &&
        !read_releases(options.releases, settings.versionUrl, run.urls, run.warnings, run.error))
        return run;
    for (const std::string& log : options.logs) {
        if (!read_log_lines(
                log, [&](const std::string& line) { add_log_line(run.stats, run.urls, line); },
                run.error))
            return run;
    }
    return run;
}
