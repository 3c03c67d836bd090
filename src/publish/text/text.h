#pragma once

// Small text pieces the messages and checks share.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The JSON string literal of text, quotes included, as it goes into a
// settings file ("-----BEGIN PUBLIC KEY-----\nMII...").
std::string json_string_literal(const std::string& text);

// A URL's text with its %XX escapes decoded, as a server reads the file name
// (%20 is a blank, %C3%A9 the UTF-8 of an accented e); other text unchanged.
std::string percent_decoded(const std::string& url);

// The file name at the end of a path, after its last / or \.
std::string path_file_name(const std::string& path);

// name in folder: joined with / unless folder ends in / or \; name alone for
// an empty folder.
std::string path_in_folder(const std::string& folder, const std::string& name);

// The last lines of a program's output, without its trailing line breaks:
// where a tool that failed says why.
std::string last_lines(const std::string& text, std::size_t lines);

// The proleptic Gregorian date of a count of days since 1970-01-01
// (negative before it).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

// A-Z as a-z, other bytes unchanged: how Windows folds the names it compares
// (for the ASCII letters, which is all a version or a folder name here needs).
std::string lower_ascii(std::string text);

// text's UTF-16LE bytes, without a byte-order mark, as NSIS's
// FileReadUTF16LE reads them.
std::string utf16le(const std::string& text);

inline bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The integer of text: decimal digits with an optional leading '-', nothing
// else (no blank, no '+'), from low to high. The one reader of every number
// the tool is given on its command line.
[[nodiscard]] bool parse_bounded_integer(std::string_view text, std::int64_t low, std::int64_t high,
                                         std::int64_t& value);
