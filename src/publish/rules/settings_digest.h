#pragma once

// The settings a package installs, as the package records them: pack writes
// the SHA-256 of the exact settings bytes it installs (pack --settings) into
// the installer's version resource, because an installer keeps its files
// compressed and no reader of ours unpacks them. check compares that digest
// with the settings file a rotation is meant to ship.

#include <string>
#include <string_view>

// The version resource string that holds the digest.
inline constexpr const char* settings_digest_key = "UpdaterSettingsSHA256";

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// What a package records of the settings it installs.
struct RecordedSettings {
    enum State {
        not_read,      // not a program, or its version resource could not be read
        none,          // a version resource without the key: it installs no new settings
        found,
    } state = not_read;
    std::string digest;  // as recorded, when found (the caller escapes what it prints)
};
[[nodiscard]] RecordedSettings recorded_settings_of_file(const std::string& path);
