#pragma once

// The rehearsal's Wine prefix on Linux, sealed: its shell folders real
// folders inside it, no drive on the host's file system. Made once per Wine
// version in a cache folder of this user's and copied for each rehearsal.

#include <string>
#include <utility>
#include <vector>

// The drive letter Windows programs reach the scratch folder by, and the
// folder inside the scratch folder that stands where Z: showed the host's
// whole file system (empty, watched: a write there is one to the host).
inline constexpr char scratch_drive = 'r';
inline constexpr const char* decoy_folder = "/host-root";

// Replaces every symbolic link under drive_c/users (the shell folders Wine
// links to HOME's) by an empty folder. False with error set.
[[nodiscard]] bool seal_shell_folders(const std::string& prefix, std::string& error);

// Removes every drive of dosdevices but c:, then maps the scratch drive to
// scratch and Z: to its decoy folder. False with error set.
[[nodiscard]] bool map_drives(const std::string& prefix, const std::string& scratch,
                              std::string& error);

// This user's cache folder for prefixes (XDG_CACHE_HOME or ~/.cache, then
// "updater-publish/wine-prefixes"), or empty when there is neither.
std::string prefix_cache_folder();

// A folder name for the first line of `wine --version`: letters, digits,
// '.', '-' and '_' kept, anything else '_'; empty for empty.
std::string prefix_cache_name(const std::string& wine_version);

// Copies the tree at from to to (which must not exist), links as links.
[[nodiscard]] bool copy_tree(const std::string& from, const std::string& to, std::string& error);

// How the sealed prefix's programs name a host path: C: for the prefix's
// drive_c, Z: for the decoy, the scratch drive for the rest of the scratch
// folder, and \\?\unix\... for anything else.
std::string sealed_program_path(const std::string& prefix, const std::string& scratch,
                                const std::string& host_path);

// The known folders of the prefix's user (%APPDATA%, ...) as its programs see them.
std::vector<std::pair<std::string, std::string>> prefix_known_folders(const std::string& prefix);
