#include "publish/stats/client_stats.h"

#include <sstream>

#include <nlohmann/json.hpp>

#include "net/printable.h"
#include "publish/text/text.h"

namespace {

const ReleasePackage* package_at(const ReleaseUrls& urls, const std::string& path) {
    for (const ReleasePackage& package : urls.packages)
        if (package.path == path) return &package;
    return nullptr;
}

std::string file_name_of_path(const std::string& path) {
    std::string without_query = path.substr(0, path.find('?'));
    const std::size_t slash = without_query.rfind('/');
    return slash == std::string::npos ? without_query : without_query.substr(slash + 1);
}

}  // namespace

ReleaseUrls release_urls_of(const std::string& version_url) {
    ReleaseUrls urls;
    urls.manifest = percent_decoded(request_path(version_url));
    const std::string path = urls.manifest.substr(0, urls.manifest.find('?'));
    urls.folder = path.substr(0, path.rfind('/') + 1);
    return urls;
}

void add_log_line(ClientStats& stats, const ReleaseUrls& urls, const std::string& line) {
    ++stats.lines;
    const auto entry = parse_access_log_line(line);
    if (!entry) {
        ++stats.unparsed_lines;
        return;
    }
    const std::string path = percent_decoded(request_path(entry->target));
    const bool is_manifest = path == urls.manifest;
    const ReleasePackage* known = urls.releases_given ? package_at(urls, path) : nullptr;
    const std::string plain = path.substr(0, path.find('?'));
    const bool is_package =
        !is_manifest &&
        (known != nullptr ||
         (!urls.releases_given && plain.size() > urls.folder.size() &&
          plain.compare(0, urls.folder.size(), urls.folder) == 0 && plain.back() != '/'));
    if (entry->method != "GET" || (!is_manifest && !is_package)) {
        ++stats.other_requests;
        return;
    }

    DayStats& day = stats.days[entry->day];
    if (entry->status >= 300) ++day.failures[{entry->status, path}];
    if (is_manifest) {
        ++day.manifest_requests;
        ++day.manifest_statuses[entry->status];
        return;
    }
    if (entry->status != 200) return;
    const std::string name = known != nullptr ? known->file_name : file_name_of_path(path);
    PackageCounts& counts = day.packages[name];
    if (known != nullptr) {
        counts.version = known->version;
        counts.size = known->size;
    }
    if (counts.size < 0)
        ++counts.unknown;
    else if (entry->bytes >= counts.size)
        ++counts.complete;
    else
        ++counts.cut_short;
}

// Text from the log is the network's: never handed to a terminal as it came.
std::string stats_text(const ClientStats& stats, const ReleaseUrls& urls) {
    std::ostringstream text;
    text << "manifest " << net::printable(urls.manifest) << ": " << stats.lines << " log lines, "
         << stats.unparsed_lines << " not in the combined log format, " << stats.other_requests
         << " other requests\n";
    if (!urls.releases_given)
        text << "note: without --releases the package sizes are not known, so a download cannot "
                "be told complete or cut short; every file under "
             << net::printable(urls.folder) << " counts as a package\n";
    for (const auto& [day, counts] : stats.days) {
        text << "\n" << day << "\n";
        text << "  manifest requests  " << counts.manifest_requests;
        const char* separator = "  (";
        for (const auto& [status, number] : counts.manifest_statuses) {
            text << separator << status << ": " << number;
            separator = ", ";
        }
        text << (counts.manifest_statuses.empty() ? "" : ")") << "\n";
        for (const auto& [name, package] : counts.packages) {
            text << "  package " << net::printable(name);
            if (!package.version.empty()) text << " (" << net::printable(package.version) << ")";
            text << "  " << package.complete << " complete, " << package.cut_short << " cut short";
            if (package.unknown != 0) text << ", " << package.unknown << " of unknown completeness";
            text << "\n";
        }
        for (const auto& [failure, number] : counts.failures)
            text << "  failed  " << failure.first << " x" << number << "  "
                 << net::printable(failure.second) << "\n";
    }
    return text.str();
}

std::string stats_json(const ClientStats& stats, const ReleaseUrls& urls) {
    nlohmann::ordered_json document;
    document["manifest"] = urls.manifest;
    document["completenessKnown"] = urls.releases_given;
    document["lines"] = stats.lines;
    document["unparsedLines"] = stats.unparsed_lines;
    document["otherRequests"] = stats.other_requests;
    nlohmann::ordered_json days = nlohmann::ordered_json::array();
    for (const auto& [day, counts] : stats.days) {
        nlohmann::ordered_json entry;
        entry["day"] = day;
        entry["manifestRequests"] = counts.manifest_requests;
        nlohmann::ordered_json statuses = nlohmann::ordered_json::object();
        for (const auto& [status, number] : counts.manifest_statuses)
            statuses[std::to_string(status)] = number;
        entry["manifestStatuses"] = statuses;
        nlohmann::ordered_json packages = nlohmann::ordered_json::array();
        for (const auto& [name, package] : counts.packages) {
            nlohmann::ordered_json item;
            item["file"] = name;
            item["version"] = package.version;
            item["size"] = package.size;
            item["complete"] = package.complete;
            item["cutShort"] = package.cut_short;
            item["unknown"] = package.unknown;
            packages.push_back(item);
        }
        entry["packages"] = packages;
        nlohmann::ordered_json failures = nlohmann::ordered_json::array();
        for (const auto& [failure, number] : counts.failures)
            failures.push_back(
                {{"status", failure.first}, {"path", failure.second}, {"count", number}});
        entry["failures"] = failures;
        days.push_back(entry);
    }
    document["days"] = days;
    // Paths from the log need not be UTF-8; everything beyond ASCII goes out as
    // \u escapes (as check's JSON), so C1 controls cannot steer a terminal.
    return document.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}
