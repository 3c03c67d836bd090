/*
 * Reduces names and relative paths to keys in which letter case and trailing dots and blanks no
 * longer count, and builds the checks of version names and settings paths on them. A path is split
 * into steps, and the key of each step is pushed onto a list or, for "..", takes the last one off,
 * so two paths lead to the same file when their lists are equal. Nothing here asks the file system
 * or keeps state between calls.
 */
#include "publish/rules/windows_names.h"

#include <cstdint>

#include "utf8_decode.h"

namespace {

// The upper case Windows' file systems give the letters of the most used
// cased scripts.
std::uint32_t upper_case(std::uint32_t c) {
    if (c >= 'a' && c <= 'z') return c - 32;
    // 0xF7 is the division sign, which lies among the small letters but has no upper case.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
    if (c == 0xFF) return 0x178;
    // In these ranges a capital has the even code and its small letter the next odd one: 0x101
    // becomes 0x100.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c & ~1u;
    // Here the capitals are odd instead: 0x13A becomes 0x139, and 0x139 stays.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1u) ? c : c - 1;
    if (c >= 0x3B1 && c <= 0x3C9) return c - 32;  // Greek, final sigma as sigma
    if (c >= 0x430 && c <= 0x44F) return c - 32;  // Cyrillic
    if (c >= 0x450 && c <= 0x45F) return c - 80;
    if (c >= 0xFF41 && c <= 0xFF5A) return c - 32;  // full-width Latin
    return c;
}

std::string stripped_key(std::string_view name) {
    // Stripping would leave nothing of "." and "..", and apply_steps must still tell them apart.
    // Any other name of dots and blanks alone, such as "...", does become empty.
    if (name != "." && name != "..") {
        while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    }
    std::string key;
    key.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        std::uint32_t c = 0;
        const std::size_t length = utf8::decode(name, at, c);
        if (length == 0) {
            key += name[at++];  // not UTF-8: the byte as it is
            continue;
        }
        utf8::append(key, upper_case(c));
        at += length;
    }
    return key;
}

// Adds to the steps already in keys, so a second call goes on from the folder the first one
// reached: after "program\bin\", the path "..\App.exe" leaves PROGRAM, APP.EXE. Empty steps, as
// between two separators or after the last, are skipped.
bool apply_steps(std::string_view path, std::vector<std::string>& keys) {
    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t end = path.find_first_of("\\/", begin);
        if (end == std::string_view::npos) end = path.size();
        const std::string key = stripped_key(path.substr(begin, end - begin));
        if (key == "..") {
            // Climbing above the root fails at once, even if later steps would lead back down;
            // keys is then of no use to the caller.
            if (keys.empty()) return false;
            keys.pop_back();
        } else if (!key.empty() && key != ".") {
            keys.push_back(key);
        }
        begin = end + 1;
    }
    return true;
}

}  // namespace

std::string windows_name_key(std::string_view name) { return stripped_key(name); }

bool same_windows_name(std::string_view a, std::string_view b) {
    return stripped_key(a) == stripped_key(b);
}

bool resolve_windows_path(std::string_view start, std::string_view path,
                          std::vector<std::string>& keys) {
    keys.clear();
    // Both calls share one list, so that ".." in path can take off folders that came from start.
    return apply_steps(start, keys) && apply_steps(path, keys);
}

bool has_trailing_dot_or_blank(std::string_view name) {
    return !name.empty() && (name.back() == '.' || name.back() == ' ');
}

VersionSpelling version_spelling(std::string_view server, std::string_view installed) {
    if (server == installed) return VersionSpelling::identical;
    if (!same_windows_name(server, installed)) return VersionSpelling::different;
    const auto trimmed = [](std::string_view name) {
        while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
        return name;
    };
    // One trailing dot or blank on either side is enough for same_folder_trail: "1.4-RC." and
    // "1.4-rc." give it although both end alike. "1.4-RC" and "1.4-rc" give same_folder_case.
    return trimmed(server).size() == server.size() && trimmed(installed).size() == installed.size()
               ? VersionSpelling::same_folder_case
               : VersionSpelling::same_folder_trail;
}

std::string diagnose_updater_name(const std::string& updater_name) {
    if (updater_name.empty()) return "--updater-name is empty";
    if (updater_name.find_first_of("\\/:") != std::string::npos)
        return "--updater-name \"" + updater_name + "\" is a path, not a file name";
    // "." and ".." have keys that are not empty, so they need a test of their own beside the one
    // for names like "...".
    if (windows_name_key(updater_name).empty() || updater_name == "." || updater_name == "..")
        return "--updater-name \"" + updater_name + "\" is no name Windows gives a file";
    return "";
}

bool is_absolute_setting_path(std::string_view path) {
    return !path.empty() &&
           (path[0] == '\\' || path[0] == '/' || path.find(':') != std::string_view::npos);
}

std::string diagnose_updater_file(const std::vector<std::pair<std::string, std::string>>& paths,
                                  const std::string& updater_name, const std::string& updater_dir) {
    std::vector<std::string> own;
    // Without the updater's folder the paths are followed from a folder of
    // their own, two below the root, as the updater's always is.
    const std::string start = updater_dir.empty() ? "?\\?\\" : updater_dir;
    if (!resolve_windows_path(start, updater_name, own)) return "";
    for (const auto& [key, value] : paths) {
        std::vector<std::string> target;
        if (!resolve_windows_path(start, value, target) || target != own) continue;
        std::string consequence;
        if (key == "patch") {
            consequence =
                "every start would take the running updater for a pending installer, find it in "
                "use and end with -1";
        } else if (key == "app") {
            consequence = "every start would start the updater again instead of the application";
        } else if (key == "tmpPatch") {
            consequence =
                "the running updater would be the download's target: no package could be "
                "downloaded, or the download would overwrite the updater";
        } else if (key == "patchVersion") {
            consequence =
                "the running updater would be where a staged manifest is written and then "
                "removed before the installer runs";
        } else {
            // Any key not named above gets this text about the installed version's manifest, so
            // another kind of path needs a branch of its own.
            consequence =
                "the updater would read its own program as the installed version's manifest, "
                "find none, and take every start for a first installation";
        }
        return key + " \"" + value + "\" names the updater's own file " + updater_name +
               " (Windows compares names without regard to letter case and trailing dots or "
               "blanks): " +
               consequence;
    }
    return "";
}
