// updater-publish stats: the clients of a release, as the server's access
// logs show them.

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <zlib.h>

#include "publish/stats/client_stats.h"
#include "publish/commands/commands.h"
#include "publish/platform/dir_list.h"
#include "publish/cli/publish.h"
#include "publish/text/text.h"
#include "update/config.h"
#include "update/manifest.h"
#include "updater_config.h"
#include "utf8_files.h"

namespace {

struct inflate_end {
    void operator()(z_stream* stream) const { inflateEnd(stream); }
};

// Hands every line of the log to on_line; a log that starts with gzip's
// magic bytes is decompressed on the way (rotated logs are .gz, and
// logrotate may have joined several members into one file).
bool read_log_lines(const std::string& path, const std::function<void(const std::string&)>& on_line,
                    std::string& error) {
    const files::unique_file file(files::open(path, "rb"));
    if (!file) {
        error = "cannot open the log " + path;
        return false;
    }
    std::string pending;
    const auto take = [&](const char* data, std::size_t size) {
        pending.append(data, size);
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
             start = end + 1) {
            std::size_t length = end - start;
            if (length > 0 && pending[start + length - 1] == '\r') --length;
            on_line(pending.substr(start, length));
        }
        pending.erase(0, start);
    };

    std::vector<unsigned char> input(64 * 1024), output(256 * 1024);
    std::size_t got = std::fread(input.data(), 1, input.size(), file.get());
    const bool gzipped = got >= 2 && input[0] == 0x1f && input[1] == 0x8b;
    if (!gzipped) {
        while (got > 0) {
            take(reinterpret_cast<const char*>(input.data()), got);
            got = std::fread(input.data(), 1, input.size(), file.get());
        }
    } else {
        z_stream stream{};
        if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
            error = "cannot decompress " + path;
            return false;
        }
        const std::unique_ptr<z_stream, inflate_end> owner(&stream);
        int result = Z_OK;
        while (got > 0) {
            stream.next_in = input.data();
            stream.avail_in = static_cast<uInt>(got);
            while (stream.avail_in > 0) {
                stream.next_out = output.data();
                stream.avail_out = static_cast<uInt>(output.size());
                result = inflate(&stream, Z_NO_FLUSH);
                if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
                    error = path + " is not a readable gzip file";
                    return false;
                }
                take(reinterpret_cast<const char*>(output.data()),
                     output.size() - stream.avail_out);
                if (result == Z_STREAM_END) {
                    // Another member may follow.
                    if (inflateReset(&stream) != Z_OK) return false;
                } else if (result == Z_BUF_ERROR && stream.avail_out != 0) {
                    break;
                }
            }
            got = std::fread(input.data(), 1, input.size(), file.get());
        }
        if (result != Z_STREAM_END && stream.total_in != 0) {
            error = path + " ends inside its gzip data";
            return false;
        }
    }
    if (std::ferror(file.get()) != 0) {
        error = "cannot read the log " + path;
        return false;
    }
    if (!pending.empty()) on_line(pending);
    return true;
}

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
                   std::ostream& err, std::string& error) {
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
            err << "updater-publish stats: warning: " << folder << manifest_name
                << " is not a manifest the updater reads; that folder is left out\n";
            continue;
        }
        ReleasePackage package;
        package.path = percent_decoded(request_path(manifest.fullPackageUrl));
        package.file_name = url_file_name_decoded(manifest.fullPackageUrl);
        package.version = manifest.version;
        if (manifest.version != version)
            err << "updater-publish stats: warning: the folder " << folder << " holds version "
                << json_string_literal(manifest.version) << "\n";
        if (files::names_something_but_a_file(folder + package.file_name)) continue;
        const files::unique_file file(files::open(folder + package.file_name, "rb"));
        if (file && std::fseek(file.get(), 0, SEEK_END) == 0) package.size = std::ftell(file.get());
        if (package.size < 0)
            err << "updater-publish stats: warning: no package " << folder << package.file_name
                << ": its downloads are of unknown completeness\n";
        urls.packages.push_back(package);
    }
    urls.releases_given = true;
    return true;
}

}  // namespace

int run_stats(const StatsOptions& options, std::ostream& out, std::ostream& err) {
    if (load_config("", "", options.config) != 0) {
        err << "updater-publish stats: the updater would not load the settings " << options.config
            << "\n";
        return exit_failure;
    }
    ReleaseUrls urls = release_urls_of(updater_config.versionUrl);
    std::string error;
    if (!options.releases.empty() &&
        !read_releases(options.releases, updater_config.versionUrl, urls, err, error)) {
        err << "updater-publish stats: " << error << "\n";
        return exit_failure;
    }
    ClientStats stats;
    for (const std::string& log : options.logs) {
        if (!read_log_lines(
                log, [&](const std::string& line) { add_log_line(stats, urls, line); }, error)) {
            err << "updater-publish stats: " << error << "\n";
            return exit_failure;
        }
    }
    out << (options.json ? stats_json(stats, urls) : stats_text(stats, urls));
    return exit_ok;
}

namespace {

int command_stats(const Invocation& call, std::ostream& out, std::ostream& err) {
    return run_stats(
        StatsOptions{call.value("config"), call.value("releases"), call.files, call.has("json")},
        out, err);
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
