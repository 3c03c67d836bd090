// The reader of Cloudflare Logpush's JSON lines. A scanner of its own
// takes the common line (ASCII strings, plain escapes, shallow values) in
// place, without a copy; whatever it does not take whole goes to nlohmann's
// SAX parser, which decides. The fuzz target holds the two to the same
// answer on every line the scanner takes.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "publish/stats/access_log.h"

namespace {

// The six fields, as the last top-level occurrence of each key gave them.
struct CloudflareFields {
    std::string_view path, uri, method, start_text;
    bool has_path = false, has_uri = false, has_method = false, start_is_text = false;
    std::int64_t status = -1, bytes = -1, start_number = -1;
};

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

// A JSON object on one line, scanned in place. Each step returns false
// where the scanner gives up: on an error, and on what it leaves to the
// library (a byte beyond ASCII, a \u escape, an escape in a key or in a
// value it keeps, nesting beyond 16).
class FastScan {
public:
    explicit FastScan(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

    bool object(CloudflareFields& fields) {
        space();
        if (!take('{')) return false;
        space();
        if (take('}')) return at_end();
        while (true) {
            std::string_view key;
            if (!plain_string(key)) return false;
            space();
            if (!take(':')) return false;
            space();
            if (!member(key, fields)) return false;
            space();
            if (take('}')) return at_end();
            if (!take(',')) return false;
            space();
        }
    }

private:
    enum Key { none, path, uri, method, status, body_bytes, start };

    static Key key_of(std::string_view name) {
        if (name == "ClientRequestPath") return path;
        if (name == "ClientRequestURI") return uri;
        if (name == "ClientRequestMethod") return method;
        if (name == "EdgeResponseStatus") return status;
        if (name == "EdgeResponseBodyBytes") return body_bytes;
        if (name == "EdgeStartTimestamp") return start;
        return none;
    }

    // One top-level value; the fields as nlohmann's SAX pick would set them.
    bool member(std::string_view name, CloudflareFields& fields) {
        const Key key = key_of(name);
        switch (key) {
        case path: fields.has_path = false; break;
        case uri: fields.has_uri = false; break;
        case method: fields.has_method = false; break;
        case status: fields.status = -1; break;
        case body_bytes: fields.bytes = -1; break;
        case start: fields.start_number = -1, fields.start_is_text = false; break;
        case none: break;
        }
        if (key == none || p_ >= end_) return value(1);
        if (*p_ == '"') {
            std::string_view text;
            if (!plain_string(text)) return false;
            if (key == path) fields.path = text, fields.has_path = true;
            if (key == uri) fields.uri = text, fields.has_uri = true;
            if (key == method) fields.method = text, fields.has_method = true;
            if (key == start) fields.start_text = text, fields.start_is_text = true;
            return true;
        }
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
            std::int64_t number = -1;
            if (!number_value(number)) return false;
            if (key == status) fields.status = number;
            if (key == body_bytes) fields.bytes = number;
            if (key == start) fields.start_number = number;
            return true;
        }
        return value(1);
    }

    bool value(int depth) {
        if (p_ >= end_ || depth > 16) return false;
        switch (*p_) {
        case '"': return skip_string();
        case '{': return container('}', depth);
        case '[': return container(']', depth);
        case 't': return word("true");
        case 'f': return word("false");
        case 'n': return word("null");
        default: {
            std::int64_t ignored;
            return number_value(ignored);
        }
        }
    }

    bool container(char close, int depth) {
        ++p_;
        space();
        if (take(close)) return true;
        while (true) {
            if (close == '}') {
                if (!skip_string()) return false;
                space();
                if (!take(':')) return false;
                space();
            }
            if (!value(depth + 1)) return false;
            space();
            if (take(close)) return true;
            if (!take(',')) return false;
            space();
        }
    }

    // A string of printable ASCII without escapes, as a view of its text.
    bool plain_string(std::string_view& text) {
        if (!take('"')) return false;
        const char* start = p_;
        for (; p_ < end_; ++p_) {
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                text = std::string_view(start, static_cast<std::size_t>(p_ - start));
                ++p_;
                return true;
            }
            if (c < 0x20 || c >= 0x80 || c == '\\') return false;
        }
        return false;
    }

    // A string skipped: printable ASCII and the one-letter escapes.
    bool skip_string() {
        if (!take('"')) return false;
        for (; p_ < end_; ++p_) {
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20 || c >= 0x80) return false;
            if (c == '\\') {
                if (++p_ >= end_) return false;
                if (std::string_view("\"\\/bfnrt").find(*p_) == std::string_view::npos)
                    return false;
            }
        }
        return false;
    }

    // JSON's number grammar; value is set for an integer of 0 to 18 digits
    // that is not negative, and -1 for any other number.
    bool number_value(std::int64_t& value) {
        const bool negative = take('-');
        const char* digits = p_;
        if (take('0')) {
        } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        } else {
            return false;
        }
        const std::size_t count = static_cast<std::size_t>(p_ - digits);
        bool integer = true;
        if (take('.')) {
            integer = false;
            if (!some_digits()) return false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integer = false;
            ++p_;
            if (!take('+')) take('-');
            if (!some_digits()) return false;
        }
        // Beyond INT64_MAX the library's pick ignores the number as it
        // ignores a negative one or a fraction.
        value = -1;
        const std::string_view text(digits, count);
        // "-0" is the integer 0 to the library.
        if (!integer || (negative && text != "0") || count > 19 ||
            (count == 19 && text > "9223372036854775807"))
            return true;
        value = 0;
        for (const char* d = digits; d < digits + count; ++d) value = value * 10 + (*d - '0');
        return true;
    }

    bool some_digits() {
        const char* start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ > start;
    }
    bool word(std::string_view text) {
        if (static_cast<std::size_t>(end_ - p_) < text.size() ||
            std::string_view(p_, text.size()) != text)
            return false;
        p_ += text.size();
        return true;
    }
    bool take(char c) {
        if (p_ >= end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    void space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool at_end() {
        space();
        return p_ == end_;
    }

    const char* p_;
    const char* end_;
};

// EdgeStartTimestamp as Logpush writes it: RFC 3339 text, or a number of
// seconds, milliseconds or nanoseconds since 1970 (told apart by size).
int cloudflare_day(const CloudflareFields& fields) {
    if (fields.start_is_text) return iso_day(fields.start_text);
    std::int64_t seconds = fields.start_number;
    if (seconds >= 100000000000000000)  // nanoseconds
        seconds /= 1000000000;
    else if (seconds >= 100000000000000)  // microseconds
        seconds /= 1000000;
    else if (seconds >= 100000000000)  // milliseconds
        seconds /= 1000;
    return utc_day_of_seconds(seconds);
}

// The record of the fields; its views point where the fields' do.
bool record_of(const CloudflareFields& fields, LogRecord& record) {
    if (!(fields.has_uri || fields.has_path) ||
        !(fields.start_is_text || fields.start_number >= 0) || fields.status < 0 ||
        fields.status > 999)
        return false;
    record.day = cloudflare_day(fields);
    // The full URI has the query, when the job logs it.
    record.target = fields.has_uri ? fields.uri : fields.path;
    // A log with only the listed fields has no method: Logpush's default
    // fields are requests as a browser or the updater sends them, GETs.
    record.method = fields.has_method ? fields.method : std::string_view("GET");
    record.status = static_cast<int>(fields.status);
    record.bytes = fields.bytes;
    return record.day != 0 && !record.target.empty() && !record.method.empty();
}

}  // namespace

bool parse_cloudflare_line_by_library(std::string_view line, LogRecord& record,
                                      std::string& scratch) {
    record = LogRecord{};
    CloudflarePick pick;
    if (!nlohmann::json::sax_parse(line.begin(), line.end(), &pick) || !pick.object) return false;
    CloudflareFields fields;
    fields.has_path = pick.has_path;
    fields.has_uri = pick.has_uri;
    fields.has_method = pick.has_method;
    fields.start_is_text = pick.start_is_text;
    fields.status = pick.status_value;
    fields.bytes = pick.bytes_value;
    fields.start_number = pick.start_number;
    fields.start_text = pick.start_text;
    // The texts the record keeps, in the reader's own buffer.
    const std::string& target = pick.has_uri ? pick.uri_text : pick.path_text;
    scratch.assign(target);
    scratch += pick.method_text;
    const std::string_view kept(scratch);
    (pick.has_uri ? fields.uri : fields.path) = kept.substr(0, target.size());
    fields.method = kept.substr(target.size());
    return record_of(fields, record);
}

int parse_cloudflare_line_in_place(std::string_view line, LogRecord& record) {
    record = LogRecord{};
    CloudflareFields fields;
    if (!FastScan(line).object(fields)) return -1;
    return record_of(fields, record) ? 1 : 0;
}

bool parse_cloudflare_line(std::string_view line, LogRecord& record, std::string& scratch) {
    const int fast = parse_cloudflare_line_in_place(line, record);
    if (fast >= 0) return fast == 1;
    return parse_cloudflare_line_by_library(line, record, scratch);
}
