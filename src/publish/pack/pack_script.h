#pragma once

// The NSIS script of an installer made by `updater-publish pack`, as a
// function of values: the settings it installs for, the version, the files
// of the version's folder and what the user sees. Nothing here touches the
// disk; the command lists the folder and runs makensis.

#include <string>
#include <vector>

// The settings values the layout comes from, as written in updater.cfg
// (relative, not yet joined to any folder).
struct PackSettings {
    std::string appName, currentVersion, patchVersion, tmpPatch, patch, app, versionsDir;
};

// One file of the version's folder.
struct PackFile {
    std::string source;    // where makensis reads it (a path on the building machine)
    std::string relative;  // its path inside the folder, steps joined by '\'
};

struct PackValues {
    PackSettings settings;
    std::string version;
    std::vector<PackFile> files;
    std::string exe;                           // the main executable, a file directly in the folder
    std::string updater_name = "updater.exe";  // the updater's file name
    std::string out_file;                      // the installer makensis writes
    bool first = false;                        // the first installer rather than an update

    // The updater to install (required for the first installer; an update
    // replaces the running one with it when given).
    std::string updater_source;
    // First installer only: the settings file it installs, and the updater's
    // folder relative to the installation root (two folders below it).
    std::string config_source;
    std::string updater_dir = "program\\bin\\";

    std::string name;       // what the user sees; empty: appName
    std::string publisher;  // optional
    std::string icon;       // optional .ico on the building machine

    // First installer only: a script line that has makensis run a command on
    // the uninstaller it writes (signing it), or empty.
    std::string uninstaller_finalize;
};

// Exit codes of the installers pack makes, besides NSIS's own (0 done, 1
// cancelled by the user, 2 aborted).
constexpr int installer_exit_write_failed = 2;      // a file could not be written
constexpr int installer_exit_not_installation = 3;  // not started from an installation

// Why these values cannot make a right installer (a version or file name
// Windows cannot hold, a name two files share, a layout that leads out of the
// installation), or empty.
std::string pack_problem(const PackValues& values);

// The script: UTF-8 with a byte-order mark, "Unicode true". Only for values
// without a pack_problem.
std::string pack_script(const PackValues& values);

// --- pieces, tested on their own ---------------------------------------------

// A double-quoted NSIS string for an instruction's argument, read when the
// installer runs: "$" doubled, quotes and line breaks as $\" $\r $\n $\t.
std::string nsis_runtime_string(const std::string& text);

// A quoted NSIS string read by makensis itself (a file to pack, a version
// resource value): "$" as ${U+24}, which makensis never expands further,
// quoted with a quote character the text lacks. Empty when the text holds a
// line break or all three quote characters.
std::string nsis_compile_string(const std::string& text);

// The JSON string literal of UTF-8 text in ASCII, anything else as \u
// escapes (NSIS's FileWrite writes the ANSI code page). Empty for text that
// is not UTF-8.
std::string json_ascii_literal(const std::string& text);

// The numeric X.X.X.X that VIProductVersion demands: the version's leading
// numbers, then zeros.
std::string numeric_product_version(const std::string& version);

// Why Windows cannot hold a file or folder of this name (a character it
// refuses, a trailing dot or blank, a device name), or empty.
std::string windows_name_problem(const std::string& name);
