// The report of stats: text for people, JSON for monitoring. Text from the
// logs is the network's: never handed to a terminal as it came.

#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

#include "net/printable.h"
#include "publish/report/report_render.h"
#include "publish/stats/stats.h"

namespace {

std::string day_text(int day) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", day / 10000, day / 100 % 100, day % 100);
    return text;
}

std::string status_text(int status) {
    return status == 0 ? std::string("000") : std::to_string(status);
}

}  // namespace

std::string stats_text(const StatsRun& run, const StatsOptions& options) {
    const ClientStats& stats = run.stats;
    const ReleaseUrls& urls = run.urls;
    std::ostringstream text;
    text << "manifest " << net::printable(urls.manifest) << ": " << stats.lines << " log lines, "
         << stats.counted << " on the release's URLs, " << stats.other_requests
         << " other requests, " << stats.unparsed_lines << " not in the log's format, "
         << stats.header_lines << " headers or blank\n";
    for (const LogFileResult& file : run.files) {
        text << "log " << net::printable(file.path) << ": ";
        if (file.format != LogFormat::unknown)
            text << log_format_name(file.format) << (file.gzip ? ", gzip" : "") << ", "
                 << file.lines << " lines";
        else
            text << file.lines << " lines";
        if (!file.error.empty()) text << "; NOT READ TO ITS END: " << net::printable(file.error);
        text << "\n";
    }
    if (stats.overlong_lines != 0)
        text << "note: " << stats.overlong_lines << " lines longer than "
             << options.reading.max_line_bytes << " bytes were skipped unread\n";
    if (stats.other_days != 0)
        text << "note: " << stats.other_days << " requests fell on days beyond the first "
             << options.counting.max_days << " and are counted only here\n";
    if (!urls.releases_given)
        text << "note: without --releases the package sizes are not known, so a download cannot "
                "be told complete or cut short unless the log gives the object's size; every file "
                "under "
             << net::printable(urls.folder) << " counts as a package\n";
    for (const auto& [day, counts] : stats.days) {
        text << "\n" << day_text(day) << "\n";
        text << "  manifest requests  " << counts.manifest_requests;
        const char* separator = "  (";
        for (const auto& [status, number] : counts.manifest_statuses) {
            text << separator << status_text(status) << ": " << number;
            separator = ", ";
        }
        text << (counts.manifest_statuses.empty() ? "" : ")") << "\n";
        if (counts.not_a_manifest != 0)
            text << "  NOT A MANIFEST  " << counts.not_a_manifest
                 << " answers of 200 whose size matches no published manifest (an HTML page?)\n";
        if (counts.manifest_cut_short != 0)
            text << "  manifest cut short  " << counts.manifest_cut_short << "\n";
        for (const auto& [name, package] : counts.packages) {
            text << "  package " << net::printable(name);
            if (!package.version.empty()) text << " (" << net::printable(package.version) << ")";
            text << "  " << package.complete << " complete, " << package.cut_short << " cut short";
            if (package.ranges != 0) text << ", " << package.ranges << " ranges (206)";
            if (package.not_modified != 0) text << ", " << package.not_modified << " not modified (304)";
            if (package.unknown != 0) text << ", " << package.unknown << " of unknown completeness";
            text << "\n";
        }
        if (counts.other_packages != 0)
            text << "  other packages  " << counts.other_packages << " requests beyond the first "
                 << options.counting.max_keys_per_day << " file names (or "
                 << options.counting.max_keys << " of all days), counted together\n";
        for (const auto& [failure, number] : counts.failures)
            text << "  failed  " << status_text(failure.first) << " x" << number << "  "
                 << net::printable(failure.second) << "\n";
        if (counts.other_failures != 0)
            text << "  other failures  " << counts.other_failures << " beyond the first "
                 << options.counting.max_keys_per_day << " (status, path) (or "
                 << options.counting.max_keys << " of all days), counted together\n";
    }
    return text.str();
}

std::string stats_json(const StatsRun& run, const StatsOptions& options) {
    const ClientStats& stats = run.stats;
    nlohmann::ordered_json document;
    document["manifest"] = run.urls.manifest;
    document["completenessKnown"] = run.urls.releases_given;
    document["lines"] = stats.lines;
    document["countedRequests"] = stats.counted;
    document["otherRequests"] = stats.other_requests;
    document["unparsedLines"] = stats.unparsed_lines;
    document["headerLines"] = stats.header_lines;
    document["overlongLines"] = stats.overlong_lines;
    document["otherDays"] = stats.other_days;
    document["bounds"] = {{"maxLineBytes", options.reading.max_line_bytes},
                          {"maxGzipRatio", options.reading.max_gzip_ratio},
                          {"maxKeysPerDay", options.counting.max_keys_per_day},
                          {"maxKeys", options.counting.max_keys},
                          {"maxDays", options.counting.max_days}};
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const LogFileResult& file : run.files)
        files.push_back({{"path", file.path},
                         {"format", file.format == LogFormat::unknown
                                        ? nullptr
                                        : nlohmann::ordered_json(log_format_name(file.format))},
                         {"gzip", file.gzip},
                         {"lines", file.lines},
                         {"error", file.error.empty() ? nullptr : nlohmann::ordered_json(file.error)}});
    document["logs"] = files;
    nlohmann::ordered_json days = nlohmann::ordered_json::array();
    for (const auto& [day, counts] : stats.days) {
        nlohmann::ordered_json entry;
        entry["day"] = day_text(day);
        entry["manifestRequests"] = counts.manifest_requests;
        nlohmann::ordered_json statuses = nlohmann::ordered_json::object();
        for (const auto& [status, number] : counts.manifest_statuses)
            statuses[status_text(status)] = number;
        entry["manifestStatuses"] = statuses;
        entry["notAManifest"] = counts.not_a_manifest;
        entry["manifestCutShort"] = counts.manifest_cut_short;
        nlohmann::ordered_json packages = nlohmann::ordered_json::array();
        for (const auto& [name, package] : counts.packages) {
            nlohmann::ordered_json item;
            item["file"] = name;
            item["version"] = package.version;
            item["size"] = package.size;
            item["complete"] = package.complete;
            item["cutShort"] = package.cut_short;
            item["ranges"] = package.ranges;
            item["notModified"] = package.not_modified;
            item["unknown"] = package.unknown;
            packages.push_back(item);
        }
        entry["packages"] = packages;
        entry["otherPackages"] = counts.other_packages;
        nlohmann::ordered_json failures = nlohmann::ordered_json::array();
        for (const auto& [failure, number] : counts.failures)
            failures.push_back(
                {{"status", failure.first}, {"path", failure.second}, {"count", number}});
        entry["failures"] = failures;
        entry["otherFailures"] = counts.other_failures;
        days.push_back(entry);
    }
    document["days"] = days;
    // Paths from the log need not be UTF-8.
    return terminal_json(document);
}
