#pragma once

// One line of a web server's access log in the combined format that nginx
// and Apache write by default:
//   host ident user [day/Mon/year:hh:mm:ss zone] "METHOD target PROTOCOL" status bytes "referer"
//   "agent"

#include <cstdint>
#include <optional>
#include <string>

struct AccessLogEntry {
    std::string day;     // "2026-12-19", in the zone the server wrote
    std::string method;  // "GET"
    std::string target;  // the request target as sent: path and query, or an absolute URL
    int status = 0;
    std::int64_t bytes = 0;  // body bytes sent; "-" counts as 0
};

// The entry of one line (without its line break), or nothing when the line
// is not in the combined (or common) format.
[[nodiscard]] std::optional<AccessLogEntry> parse_access_log_line(const std::string& line);

// The path and query of a URL or of a request target in absolute form
// ("http://host:8080/a/b?x" -> "/a/b?x"); a target that is already a path
// comes back unchanged.
std::string request_path(const std::string& url_or_target);
