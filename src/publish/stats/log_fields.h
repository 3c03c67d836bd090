#pragma once

// Small pieces the log readers share: fields of a line as views, numbers
// without allocation.

#include <cstdint>
#include <string_view>

namespace log_fields {

// The next field up to separator (or the end); the rest after it.
inline std::string_view next(std::string_view& rest, char separator) {
    const std::size_t end = rest.find(separator);
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return field;
}

// The next blank-separated field, blanks before it skipped; empty at the end.
inline std::string_view next_word(std::string_view& rest) {
    std::size_t start = 0;
    while (start < rest.size() && rest[start] == ' ') ++start;
    rest.remove_prefix(start);
    return next(rest, ' ');
}

// A decimal number of at most 18 digits (no sign), or -1.
inline std::int64_t number(std::string_view text) {
    if (text.empty() || text.size() > 18) return -1;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// An HTTP status of three digits, or -1.
inline int status(std::string_view text) {
    if (text.size() != 3) return -1;
    return static_cast<int>(number(text));
}

// A byte count: digits, or "-" (none, 0 bytes); -2 when neither.
inline std::int64_t byte_count(std::string_view text) {
    if (text == "-") return 0;
    const std::int64_t value = number(text);
    return value < 0 ? -2 : value;
}

inline bool is_digits(std::string_view text, std::size_t count) {
    if (text.size() != count) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace log_fields
