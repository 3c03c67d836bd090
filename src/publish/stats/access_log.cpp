#include "publish/stats/access_log.h"

#include <cstdlib>
#include <cstring>

namespace {

// The next blank-separated field from position; false at the end.
bool next_field(const std::string& line, std::size_t& position, std::string& field) {
    while (position < line.size() && line[position] == ' ') ++position;
    if (position >= line.size()) return false;
    const std::size_t end = line.find(' ', position);
    field = line.substr(position, end == std::string::npos ? std::string::npos : end - position);
    position = end == std::string::npos ? line.size() : end;
    return true;
}

// A quoted field; the servers escape a quote inside it as \".
bool next_quoted(const std::string& line, std::size_t& position, std::string& field) {
    while (position < line.size() && line[position] == ' ') ++position;
    if (position >= line.size() || line[position] != '"') return false;
    field.clear();
    for (std::size_t i = position + 1; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            field += line[++i];
        } else if (line[i] == '"') {
            position = i + 1;
            return true;
        } else {
            field += line[i];
        }
    }
    return false;
}

bool all_digits(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// "19/Dec/2026:10:00:01 +0100" -> "2026-12-19".
bool day_of(const std::string& stamp, std::string& day) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (stamp.size() < 11 || stamp[2] != '/' || stamp[6] != '/') return false;
    const std::string dd = stamp.substr(0, 2), mon = stamp.substr(3, 3), yyyy = stamp.substr(7, 4);
    if (!all_digits(dd) || !all_digits(yyyy)) return false;
    for (int m = 0; m < 12; ++m) {
        if (mon == months[m]) {
            const char mm[3] = {static_cast<char>('0' + (m + 1) / 10),
                                static_cast<char>('0' + (m + 1) % 10), '\0'};
            day = yyyy + "-" + mm + "-" + dd;
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<AccessLogEntry> parse_access_log_line(const std::string& line) {
    std::size_t position = 0;
    std::string host, ident, user;
    if (!next_field(line, position, host) || !next_field(line, position, ident) ||
        !next_field(line, position, user))
        return std::nullopt;

    while (position < line.size() && line[position] == ' ') ++position;
    if (position >= line.size() || line[position] != '[') return std::nullopt;
    const std::size_t close = line.find(']', position);
    if (close == std::string::npos) return std::nullopt;
    AccessLogEntry entry;
    if (!day_of(line.substr(position + 1, close - position - 1), entry.day)) return std::nullopt;
    position = close + 1;

    std::string request;
    if (!next_quoted(line, position, request)) return std::nullopt;
    // "GET /path HTTP/1.1"; a bare "-" or garbage (a TLS hello sent to a
    // plain port) has no method and target and is no request of ours.
    const std::size_t first = request.find(' ');
    if (first == std::string::npos) return std::nullopt;
    const std::size_t last = request.rfind(' ');
    entry.method = request.substr(0, first);
    entry.target =
        last > first ? request.substr(first + 1, last - first - 1) : request.substr(first + 1);
    if (entry.method.empty() || entry.target.empty()) return std::nullopt;

    std::string status, bytes;
    if (!next_field(line, position, status) || !next_field(line, position, bytes) ||
        !all_digits(status) || status.size() != 3)
        return std::nullopt;
    entry.status = std::atoi(status.c_str());
    if (bytes == "-") {
        entry.bytes = 0;
    } else if (all_digits(bytes) && bytes.size() <= 18) {
        entry.bytes = std::strtoll(bytes.c_str(), nullptr, 10);
    } else {
        return std::nullopt;
    }
    return entry;
}

std::string request_path(const std::string& url_or_target) {
    const std::size_t scheme = url_or_target.find("://");
    if (scheme == std::string::npos || url_or_target.find('/') < scheme) return url_or_target;
    const std::size_t path = url_or_target.find_first_of("/?", scheme + 3);
    if (path == std::string::npos) return "/";
    std::string result = url_or_target.substr(path);
    if (result[0] == '?') result.insert(0, "/");
    // The fragment never reaches the server.
    const std::size_t fragment = result.find('#');
    if (fragment != std::string::npos) result.erase(fragment);
    return result;
}
