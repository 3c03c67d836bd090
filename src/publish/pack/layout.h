#pragma once

// What an installer made by `updater-publish pack` writes, as a function of
// values: the settings it installs for, the version, the files of the
// version's folder. The installer finds every name it writes in a plan the
// tool stages beside its files (read when it runs), so no publisher's text
// ever reaches makensis; this file decides the plan and what to refuse.
// Nothing here touches the disk.

#include <cstdint>
#include <string>
#include <vector>

#include "updater_config.h"

// One file of the version's folder.
struct PackFile {
    std::string source;    // where the tool reads it (a path on the building machine)
    std::string relative;  // its path inside the folder, steps joined by '\'
};

struct PackValues {
    UpdaterConfig settings;  // as written in updater.cfg: relative, not yet joined
    std::string version;
    std::vector<PackFile> files;
    std::string exe;                           // the main executable, a file directly in the folder
    std::string updater_name = "updater.exe";  // the updater's file name
    bool first = false;                        // the first installer rather than an update

    // The updater to install (required for the first installer; an update
    // replaces the running one with it when given).
    std::string updater_source;
    // The settings file it installs: the first installer's, or an update's
    // new settings (pack --settings), swapped in just before currentVersion.
    std::string config_source;
    // First installer only: the updater's folder relative to the
    // installation root (two folders below it).
    std::string updater_dir = "program\\bin\\";

    std::string name;       // what the user sees; empty: appName
    std::string publisher;  // optional
    std::string icon;       // optional .ico on the building machine
};

// One step of the installer's plan, in the order it is carried out (undone
// in reverse). The path is relative to the updater's folder, as the
// settings' paths are; the file's new bytes are staged under the entry's
// number.
struct PlanEntry {
    enum class Kind { folder, file };
    Kind kind = Kind::file;
    std::string path;     // '\' between the steps; may begin with ..\ (up to the root)
    std::string source;   // a file's bytes: a file on the building machine, or
    std::string content;  // these bytes when source is empty
};

// The name of the installer's working folder in the updater's folder: its
// journal, the new files before they are swapped in, the old ones after.
inline constexpr const char* pack_work_folder = "pack-install";

// What the user sees of the application: --name, else appName.
[[nodiscard]] inline const std::string& display_name(const PackValues& values) {
    return values.name.empty() ? values.settings.appName : values.name;
}

// How many folders below the updater's folder patch lies: the package runs
// from there. Only for settings whose patch does not climb out (pack_problem).
[[nodiscard]] std::size_t patch_folder_depth(const UpdaterConfig& settings);

// Why the installer could not carry this version byte for byte into the
// updater's comparison, current.json, the version's folder name and the
// installer's own ProductVersion, or empty.
[[nodiscard]] std::string version_carry_problem(const std::string& version);

// Why Windows cannot hold a file or folder of this name (a character it
// refuses, a trailing dot or blank, a device name, not UTF-8), or empty.
[[nodiscard]] std::string windows_name_problem(const std::string& name);

// Why these values cannot make a right installer (a version that cannot be
// carried, a file name Windows cannot hold, a name two files share, a layout
// that leads out of the installation), or empty.
[[nodiscard]] std::string pack_problem(const PackValues& values);

// The plan: folders before the files in them, the version's files, the
// updater, the settings, and currentVersion last. Only for values without a
// pack_problem.
[[nodiscard]] std::vector<PlanEntry> pack_plan(const PackValues& values);

// The plan as the installer reads it with FileReadUTF16LE: one line per
// entry, "F 000001 path" or "D 000002 path", in UTF-16LE without a byte-order
// mark; in_reverse for the undo list.
[[nodiscard]] std::string plan_text(const std::vector<PlanEntry>& plan, bool in_reverse);

// The number an entry's staged file carries (1-based position, six digits).
[[nodiscard]] std::string plan_number(std::size_t index);

// The installed version's manifest the installer swaps in as currentVersion.
[[nodiscard]] std::string version_document(const std::string& version);

// The JSON string literal of UTF-8 text in ASCII, anything else as \u
// escapes. Empty for text that is not UTF-8.
[[nodiscard]] std::string json_ascii_literal(const std::string& text);

// The top-level entries below the installation root that the first
// installer writes, with whether each is a folder: the uninstaller removes
// these.
[[nodiscard]] std::vector<std::pair<std::string, bool>> first_install_entries(
    const PackValues& values);
