#pragma once

#include <string>

// Where the running updater lies and the paths a start derives from it. The
// string functions are pure so the run flow's inputs can be tested as text.

// Everything up to and including the last backslash; the whole path when it
// has none.
std::string directory_part(const std::string& path);
// Everything after the last backslash; the whole path when it has none.
std::string file_name_part(const std::string& path);

// The full path of the running executable, its short names spelt out, UTF-8.
std::string executable_path();
// The path with each 8.3 short name spelt out in full (GetLongPathNameW);
// the path unchanged when it cannot be resolved (it does not exist, no
// access).
std::string without_short_names(const std::string& path);

// The running updater's folder (ending in a backslash) and file name, both
// from one reading of executable_path, so they always fit together.
struct UpdaterLocation {
    std::string directory;
    std::string file_name;
};
[[nodiscard]] UpdaterLocation updater_location_of(const std::string& executable_path);
[[nodiscard]] UpdaterLocation updater_location();

// The running updater's directory, ending in a backslash.
std::string executable_directory();
// The running updater's file name, without its directory.
std::string executable_file_name();

// The root directory and settings path handed to load_config.
std::string root_directory_argument(const std::string& executable_directory);
std::string config_path(const std::string& executable_directory);

// Whether the file at path can be opened for reading (it is closed at once).
bool file_readable(const std::string& path);

// versionsDir + version + "\" + the updater's file name: where an installer
// puts the executable of the version it installed.
std::string version_executable_path(const std::string& versions_dir, const std::string& version,
                                    const std::string& executable_file_name);
