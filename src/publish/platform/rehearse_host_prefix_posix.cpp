/*
 * Replaces the links in a Wine prefix's user folders by real directories, points its drive letters
 * at the scratch folder and a decoy, and turns host paths into the Windows paths that follow from
 * this layout. map_drives and sealed_program_path both build on decoy_folder and scratch_drive, so
 * the letters one links are the letters the other writes. The functions keep no state between
 * calls. The ones that change the disk return false with error set at the first failure and leave
 * earlier changes in place.
 */
#include "publish/platform/rehearse_host_prefix.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

// Links are gathered first and replaced after the walk, because changing a tree under a running
// iterator leaves open what it visits next. The iterator does not descend into linked directories,
// so nothing behind a link is touched.
bool seal_shell_folders(const std::string& prefix, std::string& error) {
    std::error_code code;
    std::vector<fs::path> links;
    fs::recursive_directory_iterator walk(prefix + "/drive_c/users", code), end;
    for (; !code && walk != end; walk.increment(code)) {
        // A separate code keeps one entry that cannot be queried from ending the whole walk.
        std::error_code ignored;
        if (walk->is_symlink(ignored)) links.push_back(walk->path());
    }
    if (code) {
        error = "cannot list " + prefix + "/drive_c/users: " + code.message();
        return false;
    }
    for (const fs::path& link : links) {
        // Only the link goes: what it pointed at is the publisher's.
        if (!fs::remove(link, code) || !fs::create_directory(link, code)) {
            error = "cannot replace the link " + link.string() + " by a folder: " + code.message();
            return false;
        }
    }
    return true;
}

bool map_drives(const std::string& prefix, const std::string& scratch, std::string& error) {
    const fs::path devices = fs::path(prefix) / "dosdevices";
    std::error_code code;
    std::vector<fs::path> drives;
    for (const auto& entry : fs::directory_iterator(devices, code)) {
        const std::string name = entry.path().filename().string();
        // "d:" a drive, "d::" its device.
        const bool drive = (name.size() == 2 || (name.size() == 3 && name[2] == ':')) &&
                           name[1] == ':';
        // "d:", "d::" and an old "z:" are removed, and so is "c::"; "c:" stays because it leads to
        // drive_c. "com1" fails the test on its second character.
        if (drive && name != "c:") drives.push_back(entry.path());
    }
    if (code) {
        error = "cannot list " + devices.string() + ": " + code.message();
        return false;
    }
    for (const fs::path& drive : drives) {
        if (!fs::remove(drive, code)) {
            error = "cannot remove the drive " + drive.string() + ": " + code.message();
            return false;
        }
    }
    const std::string decoy = scratch + decoy_folder;
    fs::create_directory(decoy, code);
    // The braces make a two-character string; parentheses would ask for a count of colons. The old
    // letters must be gone by now, since a link cannot be made over an existing name.
    fs::create_directory_symlink(scratch, devices / std::string{scratch_drive, ':'}, code);
    // Runs only after a success, so that the first link's error is not overwritten.
    if (!code) fs::create_directory_symlink(decoy, devices / "z:", code);
    if (code) {
        error = "cannot map the scratch drive in " + devices.string() + ": " + code.message();
        return false;
    }
    return true;
}

// Gives an empty string when neither variable holds an absolute path. HOME=/home/u alone gives
// /home/u/.cache/updater-publish/wine-prefixes.
std::string prefix_cache_folder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    std::string base;
    if (cache && *cache == '/') {
        base = cache;
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        base = std::string(home) + "/.cache";
    } else {
        return "";
    }
    return base + "/updater-publish/wine-prefixes";
}

// Makes a folder name from the first line of the version text. "wine-9.0 (Staging)" becomes
// "wine-9.0__Staging": blank and brackets turn into underscores, and the trailing one is dropped.
// The result has at most 100 bytes and can be empty.
std::string prefix_cache_name(const std::string& wine_version) {
    std::string name;
    for (const char c : wine_version.substr(0, wine_version.find('\n'))) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        name += kept ? c : '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name.substr(0, 100);
}

bool copy_tree(const std::string& from, const std::string& to, std::string& error) {
    std::error_code code;
    // Links are copied as links. Following them would pull in whatever a drive link such as "z:"
    // leads to.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, code);
    if (code) {
        error = "cannot copy " + from + " to " + to + ": " + code.message();
        return false;
    }
    return true;
}

std::string sealed_program_path(const std::string& prefix, const std::string& scratch,
                                const std::string& host_path) {
    // The prefix's C: drive, the decoy Z: and the scratch folder's own drive,
    // as Windows programs see them; nothing else is on a drive.
    const auto below = [&host_path](const std::string& folder) {
        // The slash test keeps a sibling out: /tmp/s2 is not below /tmp/s.
        return host_path.compare(0, folder.size(), folder) == 0 &&
               (host_path.size() == folder.size() || host_path[folder.size()] == '/');
    };
    std::string path, rest;
    if (const std::string drive_c = prefix + "/drive_c"; below(drive_c)) {
        path = "C:";
        rest = host_path.substr(drive_c.size());
    } else if (const std::string decoy = scratch + decoy_folder; below(decoy)) {
        path = "Z:";
        rest = host_path.substr(decoy.size());
    } else if (below(scratch)) {
        path = {static_cast<char>(scratch_drive - 'a' + 'A'), ':'};
        rest = host_path.substr(scratch.size());
    } else {
        // Wine opens this prefix followed by a host path as that host file, so a path outside the
        // mapped folders still has a name.
        path = "\\\\?\\unix";
        rest = host_path;
    }
    for (char c : rest) path += c == '/' ? '\\' : c;
    // A bare "C:" means the current directory on that drive; the backslash makes it the root. The
    // size is 2 only when nothing followed the letter.
    if (path.size() == 2) path += '\\';
    return path;
}

// The user name comes from the real directory under users that is not Public; with none, or an
// unreadable folder, it stays "root". If there are several, the last one listed wins.
std::vector<std::pair<std::string, std::string>> prefix_known_folders(const std::string& prefix) {
    std::string user = "root";
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(prefix + "/drive_c/users", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name != "Public" && entry.is_directory(ignored) && !entry.is_symlink(ignored)) user = name;
    }
    const std::string profile = "C:\\users\\" + user;
    return {{"APPDATA", profile + "\\AppData\\Roaming"},
            {"LOCALAPPDATA", profile + "\\AppData\\Local"},
            {"USERPROFILE", profile},
            {"TEMP", profile + "\\AppData\\Local\\Temp"},
            {"TMP", profile + "\\AppData\\Local\\Temp"},
            {"PUBLIC", "C:\\users\\Public"},
            {"PROGRAMDATA", "C:\\ProgramData"},
            {"ALLUSERSPROFILE", "C:\\ProgramData"},
            {"PROGRAMFILES", "C:\\Program Files"},
            {"PROGRAMFILES(X86)", "C:\\Program Files (x86)"},
            {"COMMONPROGRAMFILES", "C:\\Program Files\\Common Files"},
            {"SYSTEMROOT", "C:\\windows"},
            {"WINDIR", "C:\\windows"},
            {"SYSTEMDRIVE", "C:"},
            {"HOMEDRIVE", "C:"}};
}
