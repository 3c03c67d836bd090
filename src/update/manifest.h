#pragma once

#include <cstddef>
#include <istream>
#include <string>

#include "version_manifest.h"

// The three ways of reading a version manifest into a record. Each returns 0
// on success and -1 on failure; fields stored before a failure keep their new
// values, and optional keys that are absent leave their fields unchanged.
[[nodiscard]] int read_manifest(VersionManifest& manifest, std::istream& stream);
[[nodiscard]] int parse_manifest(VersionManifest& manifest, const char* text, std::size_t size);
[[nodiscard]] int load_manifest(VersionManifest& manifest, const std::string& path);

// Whether a version string can name one directory inside versionsDir: no
// separators, drive colons or control characters, and not "." or "..".
// The empty string (nothing installed) is allowed.
bool is_plain_version_name(const std::string& version);
