#pragma once

// Names as Windows compares them: without regard to letter case, and with
// trailing dots and blanks dropped ("Updater.EXE. " opens updater.exe).
// The publisher's tool runs on Linux too, so the rule is written out here
// instead of asked of the file system.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The name in the form two names Windows takes for one share: trailing dots
// and blanks dropped, letters upper-cased (ASCII, Latin-1, Latin Extended-A,
// Greek, Cyrillic and full-width Latin; other characters as they are).
// "." and ".." are kept as they are.
[[nodiscard]] std::string windows_name_key(std::string_view name);

[[nodiscard]] bool same_windows_name(std::string_view a, std::string_view b);

// The keys of the folders and file a relative path leads to, "." and ".."
// applied, starting from the folders of start (both relative to one root,
// \ or / between the steps); false when the path climbs above the root.
[[nodiscard]] bool resolve_windows_path(std::string_view start, std::string_view path,
                                        std::vector<std::string>& keys);

// How the installed version's name and the server's relate as the updater
// sees them: it compares them byte for byte, while Windows opens one folder
// for names that differ only in letter case or in trailing dots and blanks.
enum class VersionSpelling {
    identical,          // byte for byte: nothing is staged
    same_folder_case,   // differ only in letter case: one folder for both
    same_folder_trail,  // differ in trailing dots or blanks (and maybe case)
    different,          // another version: the package is downloaded
};
[[nodiscard]] VersionSpelling version_spelling(std::string_view server, std::string_view installed);

// Whether a version name ends with a dot or a blank, which Windows drops from
// a folder's name.
[[nodiscard]] bool has_trailing_dot_or_blank(std::string_view name);

// Why one of the settings paths (key, value as written, relative to the
// updater's folder) names the updater's own file updater_name, as Windows
// compares names; empty when none does. updater_dir, when known, is the
// updater's folder relative to the installation root, so that a path that
// climbs out of the folder and back is followed. The first problem found.
[[nodiscard]] std::string diagnose_updater_file(
    const std::vector<std::pair<std::string, std::string>>& paths, const std::string& updater_name,
    const std::string& updater_dir);

// Why updater_name cannot be the updater's file name (empty, a path, or a
// name Windows cannot give a file), or empty.
[[nodiscard]] std::string diagnose_updater_name(const std::string& updater_name);

// Whether a settings path is absolute (a drive, a leading \ or /, or a
// colon anywhere), which the updater would append to its own folder all
// the same.
[[nodiscard]] bool is_absolute_setting_path(std::string_view path);
