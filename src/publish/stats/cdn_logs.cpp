// The readers of the CDNs' and object stores' own formats: CloudFront's W3C
// lines, Cloudflare's JSON lines, Cloud Storage's CSV.

#include <array>

#include <nlohmann/json.hpp>

#include "publish/stats/access_log.h"
#include "publish/stats/log_fields.h"

namespace {

// More columns than any of these formats has; a line with more is not ours.
constexpr std::size_t max_columns = 64;
using Fields = std::array<std::string_view, max_columns>;

// "2026-12-19" (or the start of "2026-12-19T10:00:00Z") -> 20261219, or 0.
int iso_day(std::string_view text) {
    if (text.size() < 10 || text[4] != '-' || text[7] != '-' ||
        !log_fields::is_digits(text.substr(0, 4), 4) ||
        !log_fields::is_digits(text.substr(5, 2), 2) || !log_fields::is_digits(text.substr(8, 2), 2))
        return 0;
    if (text.size() > 10 && text[10] != 'T' && text[10] != ' ') return 0;
    return civil_day(static_cast<int>(log_fields::number(text.substr(0, 4))),
                     static_cast<int>(log_fields::number(text.substr(5, 2))),
                     static_cast<int>(log_fields::number(text.substr(8, 2))));
}

void set_column(LogColumns& columns, std::string_view name, int index,
                const std::initializer_list<std::pair<std::string_view, int LogColumns::*>>& names) {
    for (const auto& [known, member] : names)
        if (name == known) columns.*member = index;
}

bool needed(const LogColumns& columns) {
    return columns.date >= 0 && columns.stem >= 0 && columns.status >= 0 &&
           columns.count <= max_columns;
}

// The fields of a tab-separated line; false when there are more than fit.
bool split_tabs(std::string_view line, Fields& fields, std::size_t& count) {
    count = 0;
    while (true) {
        if (count == max_columns) return false;
        const std::size_t tab = line.find('\t');
        fields[count++] = line.substr(0, tab);
        if (tab == std::string_view::npos) return true;
        line.remove_prefix(tab + 1);
    }
}

// The fields of a CSV line as written (quotes and "" escapes kept).
bool split_csv(std::string_view line, Fields& fields, std::size_t& count) {
    count = 0;
    std::size_t i = 0;
    while (true) {
        if (count == max_columns) return false;
        const std::size_t start = i;
        if (i < line.size() && line[i] == '"') {
            for (++i;; ++i) {
                if (i >= line.size()) return false;  // not closed
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
            }
        } else {
            while (i < line.size() && line[i] != ',') ++i;
        }
        fields[count++] = line.substr(start, i - start);
        if (i == line.size()) return true;
        if (line[i] != ',') return false;  // text after a closing quote
        ++i;
    }
}

// A CSV field's value: quotes taken off, "" as ". Escaped values go to scratch.
std::string_view csv_value(std::string_view field, std::string& scratch) {
    if (field.size() < 2 || field.front() != '"') return field;
    field = field.substr(1, field.size() - 2);
    if (field.find('"') == std::string_view::npos) return field;
    scratch.clear();
    for (std::size_t i = 0; i < field.size(); ++i) {
        scratch += field[i];
        if (field[i] == '"') ++i;
    }
    return scratch;
}

}  // namespace

bool read_w3c_fields(std::string_view line, LogColumns& columns) {
    columns = LogColumns{};
    std::string_view rest = line.substr(line.find(':') + 1);
    for (int index = 0;; ++index) {
        const std::string_view name = log_fields::next_word(rest);
        if (name.empty()) break;
        columns.count = static_cast<std::size_t>(index) + 1;
        set_column(columns, name, index,
                   {{"date", &LogColumns::date},
                    {"time", &LogColumns::time},
                    {"cs-method", &LogColumns::method},
                    {"cs-uri-stem", &LogColumns::stem},
                    {"cs-uri-query", &LogColumns::query},
                    {"sc-status", &LogColumns::status},
                    {"sc-bytes", &LogColumns::bytes},
                    {"x-edge-result-type", &LogColumns::result_type},
                    {"x-edge-response-result-type", &LogColumns::response_result_type},
                    {"sc-content-len", &LogColumns::content_length}});
    }
    return needed(columns);
}

bool parse_cloudfront_line(std::string_view line, const LogColumns& columns, LogRecord& record,
                           std::string& scratch) {
    record = LogRecord{};
    Fields fields;
    std::size_t count = 0;
    if (!needed(columns) || !split_tabs(line, fields, count) || count != columns.count) return false;
    const auto field = [&](int index) { return index < 0 ? std::string_view() : fields[index]; };
    record.day = iso_day(field(columns.date));
    if (record.day == 0 || field(columns.date).size() != 10) return false;
    record.method = columns.method < 0 ? std::string_view("GET") : field(columns.method);
    // CloudFront escapes the '%' of the request as "%25": the target as sent has it back.
    const std::string_view stem = field(columns.stem), query = field(columns.query);
    const bool has_query = !query.empty() && query != "-";
    record.target = stem;
    if (has_query || stem.find("%25") != std::string_view::npos) {
        scratch.clear();
        for (std::size_t i = 0; i < stem.size(); ++i) {
            scratch += stem[i];
            if (stem.compare(i, 3, "%25") == 0) i += 2;
        }
        if (has_query) scratch.append("?").append(query);
        record.target = scratch;
    }
    // "000": the viewer left before CloudFront answered.
    record.status = log_fields::status(field(columns.status));
    if (record.status < 0 || record.target.empty() || record.method.empty()) return false;
    if (columns.bytes >= 0) {
        record.bytes = log_fields::byte_count(field(columns.bytes));
        if (record.bytes < 0) return false;
        record.bytes_with_headers = true;
    }
    record.content_length = log_fields::number(field(columns.content_length));
    // The answer's own result type when logged, else the request's; "Error"
    // is also what CloudFront writes when the viewer went away mid-answer.
    const std::string_view result = columns.response_result_type >= 0
                                        ? field(columns.response_result_type)
                                        : field(columns.result_type);
    record.edge_error = result == "Error" || record.status == 0;
    return true;
}

namespace {

// The fields of one Cloudflare line, picked by nlohmann's SAX parser without
// building the document: only the top-level keys count.
struct CloudflarePick {
    using json = nlohmann::json;
    enum Key { none, path, uri, method, status, body_bytes, start };
    int depth = 0;
    bool object = false;
    Key key_now = none;  // the top-level key whose value comes next
    // Each field as its last top-level occurrence gave it; -1 or unset when
    // that value was of another type.
    std::string path_text, uri_text, method_text, start_text;
    bool has_path = false, has_uri = false, has_method = false;
    std::int64_t status_value = -1, bytes_value = -1, start_number = -1;
    bool start_is_text = false;

    bool value_taken() {
        key_now = none;
        return true;
    }
    bool number(std::int64_t value) {
        if (depth == 1) {
            if (key_now == status) status_value = value;
            if (key_now == body_bytes) bytes_value = value;
            if (key_now == start) start_number = value;
        }
        return value_taken();
    }
    bool null() { return value_taken(); }
    bool boolean(bool) { return value_taken(); }
    bool number_integer(json::number_integer_t value) {
        return value < 0 ? value_taken() : number(value);
    }
    bool number_unsigned(json::number_unsigned_t value) {
        return value > static_cast<json::number_unsigned_t>(INT64_MAX)
                   ? value_taken()
                   : number(static_cast<std::int64_t>(value));
    }
    bool number_float(json::number_float_t, const std::string&) { return value_taken(); }
    bool string(std::string& value) {
        if (depth == 1) {
            if (key_now == path) path_text.swap(value), has_path = true;
            if (key_now == uri) uri_text.swap(value), has_uri = true;
            if (key_now == method) method_text.swap(value), has_method = true;
            if (key_now == start) start_text.swap(value), start_is_text = true;
        }
        return value_taken();
    }
    bool binary(json::binary_t&) { return value_taken(); }
    bool start_object(std::size_t) {
        if (depth == 0) object = true;
        ++depth;
        return value_taken();
    }
    bool key(std::string& name) {
        key_now = none;
        if (depth != 1) return true;
        if (name == "ClientRequestPath") key_now = path, has_path = false;
        if (name == "ClientRequestURI") key_now = uri, has_uri = false;
        if (name == "ClientRequestMethod") key_now = method, has_method = false;
        if (name == "EdgeResponseStatus") key_now = status, status_value = -1;
        if (name == "EdgeResponseBodyBytes") key_now = body_bytes, bytes_value = -1;
        if (name == "EdgeStartTimestamp") key_now = start, start_number = -1, start_is_text = false;
        return true;
    }
    bool end_object() {
        --depth;
        return true;
    }
    bool start_array(std::size_t) {
        ++depth;
        return value_taken();
    }
    bool end_array() {
        --depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }
};

// EdgeStartTimestamp as Logpush writes it: RFC 3339 text, or a number of
// seconds, milliseconds or nanoseconds since 1970 (told apart by size).
int cloudflare_day(const CloudflarePick& pick) {
    if (pick.start_is_text) return iso_day(pick.start_text);
    std::int64_t seconds = pick.start_number;
    if (seconds >= 100000000000000000)  // nanoseconds
        seconds /= 1000000000;
    else if (seconds >= 100000000000000)  // microseconds
        seconds /= 1000000;
    else if (seconds >= 100000000000)  // milliseconds
        seconds /= 1000;
    return utc_day_of_seconds(seconds);
}

}  // namespace

bool parse_cloudflare_line(std::string_view line, LogRecord& record, std::string& scratch) {
    record = LogRecord{};
    CloudflarePick pick;
    if (!nlohmann::json::sax_parse(line.begin(), line.end(), &pick) || !pick.object) return false;
    if (!(pick.has_uri || pick.has_path) || !(pick.start_is_text || pick.start_number >= 0) ||
        pick.status_value < 0 || pick.status_value > 999)
        return false;
    record.day = cloudflare_day(pick);
    if (record.day == 0) return false;
    // The full URI has the query, when the job logs it.
    const std::string& target = pick.has_uri ? pick.uri_text : pick.path_text;
    // A log with only the listed fields has no method: Logpush's default
    // fields are requests as a browser or the updater sends them, GETs.
    const std::string method = pick.has_method ? pick.method_text : "GET";
    scratch.assign(target);
    scratch += method;
    record.target = std::string_view(scratch).substr(0, target.size());
    record.method = std::string_view(scratch).substr(target.size());
    record.status = static_cast<int>(pick.status_value);
    record.bytes = pick.bytes_value;
    return !record.target.empty() && !record.method.empty();
}

bool read_gcs_header(std::string_view line, LogColumns& columns) {
    columns = LogColumns{};
    Fields fields;
    std::size_t count = 0;
    std::string unused;
    if (!split_csv(line, fields, count) || csv_value(fields[0], unused) != "time_micros")
        return false;
    columns.count = count;
    for (std::size_t i = 0; i < count; ++i)
        set_column(columns, csv_value(fields[i], unused), static_cast<int>(i),
                   {{"time_micros", &LogColumns::date},
                    {"cs_method", &LogColumns::method},
                    {"cs_uri", &LogColumns::stem},
                    {"sc_status", &LogColumns::status},
                    {"sc_bytes", &LogColumns::bytes}});
    return needed(columns);
}

bool parse_gcs_line(std::string_view line, const LogColumns& columns, LogRecord& record,
                    std::string& scratch) {
    record = LogRecord{};
    Fields fields;
    std::size_t count = 0;
    if (!needed(columns) || !split_csv(line, fields, count) || count != columns.count)
        return false;
    std::string unused;
    const std::int64_t micros = log_fields::number(csv_value(fields[columns.date], unused));
    record.day = micros < 0 ? 0 : utc_day_of_seconds(micros / 1000000);
    record.status = log_fields::status(csv_value(fields[columns.status], unused));
    if (record.day == 0 || record.status < 0) return false;
    if (columns.bytes >= 0) {
        record.bytes = log_fields::number(csv_value(fields[columns.bytes], unused));
        if (record.bytes < 0) return false;
    }
    record.method = columns.method < 0 ? std::string_view("GET")
                                       : csv_value(fields[columns.method], unused);
    if (record.method.find('"') != std::string_view::npos) return false;
    // The method is a plain word; only the URI may need unescaping.
    record.target = csv_value(fields[columns.stem], scratch);
    return !record.target.empty() && !record.method.empty();
}
