#pragma once

// The access logs of the hosts publishers serve releases from, one reader per
// format behind one record:
//   - combined (nginx, Apache; the common format too):
//       host ident user [19/Dec/2026:10:00:01 +0100] "GET /path HTTP/1.1" status bytes "referer" "agent"
//   - Amazon S3 server access logs: owner bucket [time] ip requester id operation key
//       "GET /path HTTP/1.1" status error bytes-sent object-size ...
//   - CloudFront standard logs: W3C extended, tab-separated, read by the names of the
//       "#Fields:" line (date, cs-method, cs-uri-stem, cs-uri-query, sc-status, sc-bytes,
//       x-edge-result-type, x-edge-response-result-type, sc-content-len)
//   - Cloudflare Logpush HTTP requests: JSON lines (ClientRequestPath or ClientRequestURI,
//       ClientRequestMethod, EdgeResponseStatus, EdgeResponseBodyBytes, EdgeStartTimestamp)
//   - Google Cloud Storage usage logs: CSV with a header line, read by its names
//       (time_micros, cs_method, cs_uri, sc_status, sc_bytes)
// The format is found from the file's first lines and holds for the file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class LogFormat { unknown, combined, s3, cloudfront, cloudflare, gcs };

// "nginx/Apache combined", "Amazon S3 server access", ...
[[nodiscard]] const char* log_format_name(LogFormat format);

// One request as the host logged it. The views point into the line or into
// the reader's own buffer, valid until the reader's next line.
struct LogRecord {
    int day = 0;              // 20261219, in the zone the host wrote (the CDNs write UTC)
    std::string_view method;  // "GET"
    // The request target as sent, percent-encoded: path and query, or an
    // absolute URL (a request through a proxy).
    std::string_view target;
    int status = 0;                    // 0: CloudFront's 000, the client left before an answer
    std::int64_t bytes = -1;           // body bytes sent; -1 when not logged
    std::int64_t object_size = -1;     // the whole object's size, when logged (S3)
    std::int64_t content_length = -1;  // the answer's Content-Length, when logged (CloudFront)
    bool bytes_with_headers = false;   // CloudFront's sc-bytes count the headers too
    bool edge_error = false;           // the host says the answer did not reach the client whole
};

// The columns of a header line (CloudFront's "#Fields:", the CSV header of
// Cloud Storage), by name; -1 where the header has no such column.
struct LogColumns {
    int date = -1, time = -1, method = -1, stem = -1, query = -1, status = -1, bytes = -1;
    int result_type = -1, response_result_type = -1, content_length = -1;
    std::size_t count = 0;
};

// One reader per format, each over one line without its line break; false
// when the line is not a request in that format, or names an impossible
// day (00/Jan/0000, 31 February).
[[nodiscard]] bool parse_combined_line(std::string_view line, LogRecord& record);
[[nodiscard]] bool parse_s3_line(std::string_view line, LogRecord& record);
[[nodiscard]] bool read_w3c_fields(std::string_view line, LogColumns& columns);
[[nodiscard]] bool parse_cloudfront_line(std::string_view line, const LogColumns& columns,
                                         LogRecord& record, std::string& scratch);
[[nodiscard]] bool parse_cloudflare_line(std::string_view line, LogRecord& record,
                                         std::string& scratch);
// Its two halves: the scanner in place (1 a request, 0 not one, -1 left to
// the library), and nlohmann's SAX parser.
[[nodiscard]] int parse_cloudflare_line_in_place(std::string_view line, LogRecord& record);
[[nodiscard]] bool parse_cloudflare_line_by_library(std::string_view line, LogRecord& record,
                                                    std::string& scratch);
[[nodiscard]] bool read_gcs_header(std::string_view line, LogColumns& columns);
[[nodiscard]] bool parse_gcs_line(std::string_view line, const LogColumns& columns,
                                  LogRecord& record, std::string& scratch);

// The lines of one file: the first lines decide its format.
class LogReader {
public:
    enum class Line { request, header, unparsed };
    // How many lines may pass before the format is known.
    static constexpr int detection_lines = 16;

    [[nodiscard]] Line read(std::string_view line, LogRecord& record);
    [[nodiscard]] LogFormat format() const { return format_; }
    // True once detection_lines lines came and none was in a known format.
    [[nodiscard]] bool gave_up() const { return format_ == LogFormat::unknown && seen_ >= detection_lines; }

private:
    LogFormat format_ = LogFormat::unknown;
    int seen_ = 0;
    LogColumns columns_;
    std::string scratch_;
};

// A civil day as 20261219, or 0 when there is no such day (years 1 to 9999).
[[nodiscard]] int civil_day(int year, int month, int day);
// "2026-12-19", or the start of "2026-12-19T10:00:00Z": 20261219, or 0.
[[nodiscard]] int iso_day(std::string_view text);
// The UTC day of a count of seconds since 1970, or 0 out of range.
[[nodiscard]] int utc_day_of_seconds(std::int64_t seconds);
