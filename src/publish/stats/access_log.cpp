/*
 * Turns lines of web access logs into records and finds out the log's format from the lines
 * themselves. LogReader::read tries the formats in turn until a line fits one, keeps that format,
 * and hands later lines to its parser; for formats with a header line, columns_ carries the field
 * layout from there to the lines that follow. The parsers here work on a view that each helper
 * shortens from the front, so the order of calls is the order of the fields in the line. Days are
 * numbers such as 20261219, with 0 for an invalid one.
 */
#include "publish/stats/access_log.h"

#include "publish/stats/log_fields.h"
#include "publish/text/text.h"

using log_fields::is_digits;
using log_fields::next_word;

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr stops at the end of text, so a text shorter than the prefix compares unequal instead
    // of failing.
    return text.substr(0, prefix.size()) == prefix;
}

int two_digits(std::string_view text) {
    // The -1 for anything but two digits fails the callers' range checks, so they need no test of
    // their own.
    return is_digits(text, 2) ? (text[0] - '0') * 10 + (text[1] - '0') : -1;
}

// "19/Dec/2026:10:00:01 +0100" -> 20261219; 0 for an impossible stamp.
int clf_day(std::string_view stamp) {
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The layout is fixed: slashes at 2 and 6, colons at 11, 14 and 17, seconds ending at 20. The
    // size is tested first because the positions are read without a check. The zone after the
    // seconds is not looked at, so the day is the one written in the log, not converted to UTC.
    if (stamp.size() < 20 || stamp[2] != '/' || stamp[6] != '/' || stamp[11] != ':' ||
        stamp[14] != ':' || stamp[17] != ':' || !is_digits(stamp.substr(7, 4), 4))
        return 0;
    const int hour = two_digits(stamp.substr(12, 2)), minute = two_digits(stamp.substr(15, 2)),
              second = two_digits(stamp.substr(18, 2));
    // Second 60 is let through because a leap second is written that way.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return 0;
    const std::string_view month = stamp.substr(3, 3);
    for (int m = 0; m < 12; ++m)
        if (month == months[m])
            return civil_day(static_cast<int>(log_fields::number(stamp.substr(7, 4))), m + 1,
                             two_digits(stamp.substr(0, 2)));
    return 0;
}

// "[stamp]" at the start of rest (blanks before it skipped): its day, or 0.
int bracketed_day(std::string_view& rest) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '[') return 0;
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return 0;
    const int day = clf_day(rest.substr(1, close - 1));
    // The stamp is taken off even when its day came out as 0, so a caller must look at the day
    // before reading on.
    rest.remove_prefix(close + 1);
    return day;
}

// A quoted field at the start of rest, as written (a quote inside it
// escaped as \"); false when it is not closed.
bool quoted(std::string_view& rest, std::string_view& field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '"') return false;
    for (std::size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] == '\\') {
            // Skips the character after a backslash, so \" does not close the field. In \\" the
            // second backslash is the one skipped, and the quote does close it.
            ++i;
        } else if (rest[i] == '"') {
            // i is the closing quote, so the field runs from 1 over i - 1 characters, without
            // either quote and with its escapes kept.
            field = rest.substr(1, i - 1);
            rest.remove_prefix(i + 1);
            return true;
        }
    }
    return false;
}

// "GET /path HTTP/1.1" into method and target. A bare "-" or garbage (a TLS
// hello sent to a plain port) has no method and target and is no request.
bool split_request(std::string_view request, LogRecord& record) {
    const std::size_t first = request.find(' ');
    if (first == std::string_view::npos) return false;
    const std::size_t last = request.rfind(' ');
    record.method = request.substr(0, first);
    // The target lies between the first and the last blank, so one with a blank inside stays
    // whole: "GET /a b HTTP/1.1" gives "/a b". With a single blank there is no protocol, and the
    // rest is the target.
    record.target = last > first ? request.substr(first + 1, last - first - 1)
                                 : request.substr(first + 1);
    return !record.method.empty() && !record.target.empty();
}

// "200 1234" after the request: status and body bytes ("-" is none).
bool status_and_bytes(std::string_view& rest, LogRecord& record) {
    // The two words must be taken in this order, since each call moves rest on. A negative number
    // marks a field that cannot be used.
    record.status = log_fields::status(next_word(rest));
    record.bytes = log_fields::byte_count(next_word(rest));
    return record.status >= 0 && record.bytes >= 0;
}

}  // namespace

const char* log_format_name(LogFormat format) {
    // There is no default label, so a compiler that checks switches can point out a format added
    // without a name.
    switch (format) {
    case LogFormat::combined: return "nginx/Apache combined";
    case LogFormat::s3: return "Amazon S3 server access";
    case LogFormat::cloudfront: return "CloudFront standard (W3C)";
    case LogFormat::cloudflare: return "Cloudflare Logpush (JSON lines)";
    case LogFormat::gcs: return "Google Cloud Storage usage (CSV)";
    case LogFormat::unknown: break;
    }
    return "unknown";
}

int civil_day(int year, int month, int day) {
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it is used as an index into lengths.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return 0;
    // 2024 and 2000 are leap years, 2100 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > lengths[month - 1] + (month == 2 && leap ? 1 : 0)) return 0;
    // Digits side by side: 2026, 12, 19 become 20261219. Such numbers sort by date, but their
    // difference is not a count of days.
    return year * 10000 + month * 100 + day;
}

// "2026-12-19" (or the start of "2026-12-19T10:00:00Z") -> 20261219, or 0.
int iso_day(std::string_view text) {
    if (text.size() < 10 || text[4] != '-' || text[7] != '-' ||
        !is_digits(text.substr(0, 4), 4) ||
        !is_digits(text.substr(5, 2), 2) || !is_digits(text.substr(8, 2), 2))
        return 0;
    // What follows the date must set it apart, so "2026-12-190" is refused; the time itself is not
    // checked.
    if (text.size() > 10 && text[10] != 'T' && text[10] != ' ') return 0;
    return civil_day(static_cast<int>(log_fields::number(text.substr(0, 4))),
                     static_cast<int>(log_fields::number(text.substr(5, 2))),
                     static_cast<int>(log_fields::number(text.substr(8, 2))));
}

int utc_day_of_seconds(std::int64_t seconds) {
    // Negative seconds must be refused before the division, which rounds toward zero and would put
    // -1 on 1970-01-01.
    if (seconds < 0 || seconds > 253402300799) return 0;  // up to 9999-12-31
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    // Whole days since 1970-01-01: 86400 seconds are day 1, which ends up as 19700102.
    civil_from_days(seconds / 86400, year, month, day);
    return civil_day(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day));
}

bool parse_combined_line(std::string_view line, LogRecord& record) {
    // Clears what an earlier line left in the record. When the line is refused, the record may be
    // partly filled.
    record = LogRecord{};
    std::string_view rest = line, request;
    for (int i = 0; i < 3; ++i)  // host ident user
        if (next_word(rest).empty()) return false;
    record.day = bracketed_day(rest);
    // The order of these calls matters, as each takes its field off rest. Anything after the byte
    // count is ignored, so lines without referrer and user agent parse too.
    return record.day != 0 && quoted(rest, request) && split_request(request, record) &&
           status_and_bytes(rest, record);
}

bool parse_s3_line(std::string_view line, LogRecord& record) {
    record = LogRecord{};
    std::string_view rest = line, request;
    for (int i = 0; i < 2; ++i)  // bucket owner, bucket
        if (next_word(rest).empty()) return false;
    record.day = bracketed_day(rest);
    if (record.day == 0) return false;
    for (int i = 0; i < 4; ++i)  // remote ip, requester, request id, operation
        if (next_word(rest).empty()) return false;
    if (next_word(rest).empty() || !quoted(rest, request) || !split_request(request, record))
        return false;  // the key, then the request line
    record.status = log_fields::status(next_word(rest));
    if (record.status < 0 || next_word(rest).empty()) return false;  // the error code
    record.bytes = log_fields::byte_count(next_word(rest));
    const std::string_view size = next_word(rest);
    // Both "-" and a bad number end up negative, so the word itself is kept to tell a size that is
    // absent, which is fine, from garbage, which refuses the line.
    record.object_size = size == "-" ? -1 : log_fields::number(size);
    return record.bytes >= 0 && (size == "-" || record.object_size >= 0);
}

LogReader::Line LogReader::read(std::string_view line, LogRecord& record) {
    if (format_ == LogFormat::unknown) {
        // Counts lines, empty ones included, only until the format is known.
        ++seen_;
        if (line.empty()) return Line::header;
        // A format is settled only when its parser or header reader accepts the line, not by the
        // first characters alone.
        if (starts_with(line, "#Fields:") && read_w3c_fields(line, columns_)) {
            format_ = LogFormat::cloudfront;
            return Line::header;
        }
        if (starts_with(line, "#Version:")) return Line::header;
        if (line.front() == '{' && parse_cloudflare_line(line, record, scratch_)) {
            format_ = LogFormat::cloudflare;
            return Line::request;
        }
        if (read_gcs_header(line, columns_)) {
            format_ = LogFormat::gcs;
            return Line::header;
        }
        // An S3 line does not pass as combined: its stamp follows two words, not three, so the
        // third word taken is the start of the stamp and no "[" is found after it.
        if (parse_combined_line(line, record)) {
            format_ = LogFormat::combined;
            return Line::request;
        }
        if (parse_s3_line(line, record)) {
            format_ = LogFormat::s3;
            return Line::request;
        }
        // The format stays open, so garbage at the top of a log does not stop a later line from
        // settling it.
        return Line::unparsed;
    }
    if (line.empty()) return Line::header;
    bool parsed = false;
    switch (format_) {
    case LogFormat::combined: parsed = parse_combined_line(line, record); break;
    case LogFormat::s3: parsed = parse_s3_line(line, record); break;
    case LogFormat::cloudfront:
        // Files joined into one repeat their header lines, perhaps with other fields.
        if (line.front() == '#') {
            // When a repeated field line cannot be used, the layout is emptied, so that the lines
            // below it are not read with the columns of the part before.
            if (starts_with(line, "#Fields:") && !read_w3c_fields(line, columns_))
                columns_ = LogColumns{};
            return Line::header;
        }
        parsed = parse_cloudfront_line(line, columns_, record, scratch_);
        break;
    case LogFormat::cloudflare: parsed = parse_cloudflare_line(line, record, scratch_); break;
    case LogFormat::gcs:
        // Read into a fresh layout, so that an ordinary line tried as a header leaves columns_
        // untouched.
        if (LogColumns again; read_gcs_header(line, again)) {
            columns_ = again;
            return Line::header;
        }
        parsed = parse_gcs_line(line, columns_, record, scratch_);
        break;
    case LogFormat::unknown: break;
    }
    // Once settled, the format is not tried again: a line of another format counts as unparsed.
    return parsed ? Line::request : Line::unparsed;
}
