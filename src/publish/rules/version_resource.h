#pragma once

// The version a Windows installer says it installs: the ProductVersion
// string of its version resource, as NSIS's VIAddVersionKey writes it. (The
// numeric VIProductVersion must be four numbers and is not the version.)

#include <string>
#include <string_view>

#include "publish/rules/pe_resources.h"

struct ProductVersion {
    enum State {
        not_a_program,        // not a PE file
        no_version_resource,  // no RT_VERSION resource
        no_product_version,   // a version resource without a ProductVersion string
        found,
    } state = not_a_program;
    std::string text;  // UTF-8, as written, when found
};
[[nodiscard]] ProductVersion product_version(const ReadAt& read_at);
[[nodiscard]] ProductVersion product_version_of_file(const std::string& path);

// The ProductVersion string (one table of a version resource, bytes as
// UTF-16LE) found in the bytes of a VS_VERSIONINFO block.
[[nodiscard]] ProductVersion product_version_in_block(const std::string& block);

// Any string of the version resource by its key (ASCII letter case
// ignored), in the same structure: no_product_version then means no string
// of that key.
[[nodiscard]] ProductVersion version_string(const ReadAt& read_at, const char* key);
[[nodiscard]] ProductVersion version_string_of_file(const std::string& path, const char* key);
[[nodiscard]] ProductVersion version_string_in_block(const std::string& block, const char* key);

// How a package's ProductVersion goes with the manifest's version.
enum class VersionPairing {
    equal,            // byte for byte
    equal_but_zeros,  // equal once trailing ".0" parts are dropped (1.4.0.0 and 1.4)
    mismatch,         // another version: most likely the previous package
};
[[nodiscard]] VersionPairing compare_product_version(std::string_view product_version,
                                                     std::string_view manifest_version);
