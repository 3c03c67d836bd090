#pragma once

#include <cstddef>
#include <istream>
#include <string>

#include "version_manifest.h"

// Which of the reader's rules refused a manifest.
enum class ManifestRule {
    none,                 // read
    not_json,             // not one JSON value: empty, a syntax error, cut short
    number_out_of_range,  // a number too large for a double (1e400)
    not_an_object,        // JSON, but an array, a string, a number, true/false or null
    empty_object,         // {}
    key_missing,          // a required key is absent
    wrong_type,           // a key holds another type than the one it must have
    version_not_plain,    // the version cannot name one directory inside versionsDir
};

// Why read_manifest refused, with what it saw.
struct ManifestReason {
    ManifestRule rule = ManifestRule::none;
    std::string key;             // key_missing, wrong_type, version_not_plain: the key
    std::string found_type;      // wrong_type: the JSON type it holds ("number", "null", ...)
    std::string expected;        // wrong_type: what it must be ("a string", ...)
    std::string value;           // version_not_plain: the version as written
    std::string parser_message;  // not_json, number_out_of_range: the parser's text
};

// The three ways of reading a version manifest into a record. Each returns 0
// on success and -1 on failure; fields stored before a failure keep their new
// values, and optional keys that are absent leave their fields unchanged.
[[nodiscard]] int read_manifest(VersionManifest& manifest, std::istream& stream);
[[nodiscard]] int parse_manifest(VersionManifest& manifest, const char* text, std::size_t size);
[[nodiscard]] int load_manifest(VersionManifest& manifest, const std::string& path);

// The same, also saying which rule refused (rule none after 0).
[[nodiscard]] int read_manifest(VersionManifest& manifest, std::istream& stream,
                                ManifestReason& reason);
[[nodiscard]] int parse_manifest(VersionManifest& manifest, const char* text, std::size_t size,
                                 ManifestReason& reason);
[[nodiscard]] int load_manifest(VersionManifest& manifest, const std::string& path,
                                ManifestReason& reason);

// The reason as one English line without a final full stop, for example
// `the manifest's "version" is number, not a string`. Text taken from the
// document is printed with control characters escaped (net::printable).
std::string describe(const ManifestReason& reason);

// Whether a version string can name one directory inside versionsDir: no
// separators, drive colons or control characters, and not "." or "..".
// The empty string (nothing installed) is allowed.
bool is_plain_version_name(const std::string& version);
