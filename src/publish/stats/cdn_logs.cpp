// The readers of CloudFront's W3C lines and Cloud Storage's CSV; by the
// names of their header lines.

#include <array>

#include "publish/stats/access_log.h"
#include "publish/stats/log_fields.h"

namespace {

// More columns than any of these formats has; a line with more is not ours.
constexpr std::size_t max_columns = 64;
using Fields = std::array<std::string_view, max_columns>;

// Stores index in the member listed for name. A name not in the list changes nothing, and a name
// repeated in the header ends with its last index, since each match overwrites the one before.
void set_column(LogColumns& columns, std::string_view name, int index,
                const std::initializer_list<std::pair<std::string_view, int LogColumns::*>>& names) {
    for (const auto& [known, member] : names)
        if (name == known) columns.*member = index;
}

// The least a line reader can work with: a day, a path and a status. The line readers use the
// indexes on a Fields array without a bounds check, so the cap on count is what keeps them inside
// it. A default LogColumns, all -1, fails here.
bool needed(const LogColumns& columns) {
    return columns.date >= 0 && columns.stem >= 0 && columns.status >= 0 &&
           columns.count <= max_columns;
}

// The fields of a tab-separated line; false when there are more than fit.
bool split_tabs(std::string_view line, Fields& fields, std::size_t& count) {
    // Empty fields keep their place: "a\t\tb" gives three fields, the middle one empty, so later
    // columns do not shift. An empty line gives one empty field.
    count = 0;
    while (true) {
        // Tested before the write: the 64th field still fits, and a 65th refuses the line.
        if (count == max_columns) return false;
        const std::size_t tab = line.find('\t');
        fields[count++] = line.substr(0, tab);
        if (tab == std::string_view::npos) return true;
        line.remove_prefix(tab + 1);
    }
}

// The fields of a CSV line as written (quotes and "" escapes kept).
bool split_csv(std::string_view line, Fields& fields, std::size_t& count) {
    // At the top of each pass i stands on a field's first character. The line a,"b,c", gives three
    // fields: a, then "b,c" with its quotes, then an empty one after the last comma.
    count = 0;
    std::size_t i = 0;
    while (true) {
        if (count == max_columns) return false;
        const std::size_t start = i;
        if (i < line.size() && line[i] == '"') {
            for (++i;; ++i) {
                if (i >= line.size()) return false;  // not closed
                if (line[i] == '"') {
                    // A doubled quote is data, not the end: this step and the loop's own pass over
                    // both characters.
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        ++i;
                        continue;
                    }
                    // Past the closing quote, so that the stored field has both of its quotes, as
                    // csv_value expects.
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
    // Relies on split_csv: a field that opens with a quote also ends with its closing one, so
    // dropping the last character loses no data. The result points into the field or into scratch,
    // and the next escaped value read with the same scratch overwrites it.
    if (field.size() < 2 || field.front() != '"') return field;
    field = field.substr(1, field.size() - 2);
    if (field.find('"') == std::string_view::npos) return field;
    scratch.clear();
    for (std::size_t i = 0; i < field.size(); ++i) {
        scratch += field[i];
        // Inside a quoted field each quote is the first of a pair, so the second is skipped: a""b
        // becomes a"b.
        if (field[i] == '"') ++i;
    }
    return scratch;
}

}  // namespace

bool read_w3c_fields(std::string_view line, LogColumns& columns) {
    // Starts afresh, so a second header in the same file leaves no index of the first behind.
    columns = LogColumns{};
    // Without a colon, find gives npos, and npos + 1 wraps to 0: the whole line is then read as
    // names.
    std::string_view rest = line.substr(line.find(':') + 1);
    for (int index = 0;; ++index) {
        const std::string_view name = log_fields::next_word(rest);
        if (name.empty()) break;
        // Unlisted names count too, because a data line must have as many fields as the header has
        // names. "#Fields: date x sc-status" gives date 0, status 2 and count 3.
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
    // Equal counts put every index taken from the header within the filled part of fields; a line
    // broken off in the middle is refused.
    if (!needed(columns) || !split_tabs(line, fields, count) || count != columns.count) return false;
    // A column the header lacks reads as an empty field, so the optional ones need no test of
    // their own.
    const auto field = [&](int index) { return index < 0 ? std::string_view() : fields[index]; };
    record.day = iso_day(field(columns.date));
    // iso_day also takes the start of a longer timestamp; the length holds this column to a bare
    // date.
    if (record.day == 0 || field(columns.date).size() != 10) return false;
    record.method = columns.method < 0 ? std::string_view("GET") : field(columns.method);
    // CloudFront escapes the '%' of the request as "%25": the target as sent has it back.
    const std::string_view stem = field(columns.stem), query = field(columns.query);
    // A lone "-" stands for no query.
    const bool has_query = !query.empty() && query != "-";
    record.target = stem;
    if (has_query || stem.find("%25") != std::string_view::npos) {
        scratch.clear();
        for (std::size_t i = 0; i < stem.size(); ++i) {
            scratch += stem[i];
            // The '%' is already written, so only "25" is skipped: "/a%2520b" becomes "/a%20b".
            // Without an escape or a query the target stays a view into the line and nothing is
            // copied.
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
        // Tells add_request not to compare these bytes with a manifest's size, but to use
        // content_length.
        record.bytes_with_headers = true;
    }
    // Not tested as bytes is: a line without a usable length still counts as a request.
    record.content_length = log_fields::number(field(columns.content_length));
    // The answer's own result type when logged, else the request's; "Error"
    // is also what CloudFront writes when the viewer went away mid-answer.
    const std::string_view result = columns.response_result_type >= 0
                                        ? field(columns.response_result_type)
                                        : field(columns.result_type);
    record.edge_error = result == "Error" || record.status == 0;
    return true;
}

bool read_gcs_header(std::string_view line, LogColumns& columns) {
    columns = LogColumns{};
    Fields fields;
    std::size_t count = 0;
    std::string unused;
    // The first column's name is what marks a line as this header. It goes through csv_value, so
    // it matches with or without quotes.
    if (!split_csv(line, fields, count) || csv_value(fields[0], unused) != "time_micros")
        return false;
    columns.count = count;
    // The time goes into date and the URI into stem, so that needed serves both formats. One
    // buffer does for all names, as each is compared before the next is read.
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
    // Microseconds to whole seconds: 1500000 gives second 1, which is 19700101. A negative time
    // becomes day 0 and is refused below.
    record.day = micros < 0 ? 0 : utc_day_of_seconds(micros / 1000000);
    record.status = log_fields::status(csv_value(fields[columns.status], unused));
    if (record.day == 0 || record.status < 0) return false;
    if (columns.bytes >= 0) {
        record.bytes = log_fields::number(csv_value(fields[columns.bytes], unused));
        if (record.bytes < 0) return false;
    }
    record.method = columns.method < 0 ? std::string_view("GET")
                                       : csv_value(fields[columns.method], unused);
    // An escaped method would be a view into the local buffer, which ends with this call. Such a
    // value always holds a quote, so this test keeps it out of an accepted record.
    if (record.method.find('"') != std::string_view::npos) return false;
    // The method is a plain word; only the URI may need unescaping.
    record.target = csv_value(fields[columns.stem], scratch);
    return !record.target.empty() && !record.method.empty();
}
