/*
 * Decides whether a path or registry key that was written falls under a declared pattern. A
 * pattern first has its leading folder name replaced, then pattern and path are split into names,
 * and names_match walks both lists while name_matches compares one pair at a time.
 * outside_pattern_problem should run before any matching, because matches_outside_pattern answers
 * a plain false for a pattern it cannot expand.
 */
#include "publish/rehearse/outside_pattern.h"

#include <string_view>

#include "publish/rules/windows_names.h"

namespace {

std::vector<std::string> names_of(std::string_view path) {
    std::vector<std::string> names;
    std::string name;
    for (const char c : path) {
        if (c == '\\' || c == '/') {
            if (!name.empty()) names.push_back(name);
            name.clear();
        } else {
            name += c;
        }
    }
    if (!name.empty()) names.push_back(name);
    return names;
}

// HKEY_CURRENT_USER spelled as the report spells it.
std::string registry_spelling(const std::string& path) {
    const std::string full = "HKEY_CURRENT_USER";
    // The long name must end the path or be followed by a backslash, so a key that merely begins
    // with the same letters is left alone. HKEY_CURRENT_USER\Software becomes HKCU\Software.
    if (same_windows_name(std::string_view(path).substr(0, full.size()), full) &&
        (path.size() == full.size() || path[full.size()] == '\\'))
        return "HKCU" + path.substr(full.size());
    return path;
}

// The pattern with its leading %NAME% replaced; false for an unknown name.
bool expanded(const std::string& pattern, const KnownFolders& folders, std::string& result) {
    result = registry_spelling(pattern);
    if (pattern.empty() || pattern[0] != '%') return true;
    // For %APPDATA%\App the closing sign is at 8, the name is the 7 characters from 1, and \App is
    // appended to the folder's path. Only a leading name is replaced; a later percent sign stays
    // literal.
    const std::size_t close = pattern.find('%', 1);
    if (close == std::string::npos) return false;
    const std::string name = pattern.substr(1, close - 1);
    for (const auto& [known, path] : folders) {
        if (same_windows_name(known, name)) {
            result = path + pattern.substr(close + 1);
            return true;
        }
    }
    return false;
}

// One name against one name of the pattern, "*" matching any run.
bool name_matches(std::string_view pattern, std::string_view name) {
    // Both sides are folded the same way, so the loop below can compare character by character.
    const std::string folded_pattern = windows_name_key(pattern);
    const std::string folded_name = windows_name_key(name);
    // Iterative wildcard match: the last "*" seen and where it restarted.
    std::size_t p = 0, n = 0, star = std::string::npos, resume = 0;
    while (n < folded_name.size()) {
        if (p < folded_pattern.size() && folded_pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < folded_pattern.size() && folded_pattern[p] == folded_name[n]) {
            ++p;
            ++n;
        } else if (star != std::string::npos) {
            // On a mismatch the last star takes one more character and matching restarts behind
            // it. For a*bc against abbc, the star first takes nothing, c then fails against the
            // second b, and the retry with one b taken succeeds.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < folded_pattern.size() && folded_pattern[p] == '*') ++p;
    // The name is used up here, so anything but stars left in the pattern means no match.
    return p == folded_pattern.size();
}

bool names_match(const std::vector<std::string>& pattern, std::size_t p,
                 const std::vector<std::string>& names, std::size_t n) {
    if (p == pattern.size()) return n == names.size();
    // Tries every count of skipped names, from none to all the rest: C:\a\**\f covers both C:\a\f
    // and C:\a\b\c\f, and a final ** also covers the folder itself. Only a name that is exactly **
    // works this way.
    if (pattern[p] == "**") {
        for (std::size_t skip = n; skip <= names.size(); ++skip)
            if (names_match(pattern, p + 1, names, skip)) return true;
        return false;
    }
    return n < names.size() && name_matches(pattern[p], names[n]) &&
           names_match(pattern, p + 1, names, n + 1);
}

// The separator after the colon is required, which rules out a bare C: and drive-relative paths
// such as C:file.
bool is_drive_path(const std::string& path) {
    return path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/') &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

bool is_registry_key(const std::string& path) {
    return path.size() > 5 && same_windows_name(path.substr(0, 5), "HKCU\\");
}

}  // namespace

std::string outside_pattern_problem(const std::string& pattern, const KnownFolders& folders) {
    std::string full;
    if (!expanded(pattern, folders, full)) {
        std::string names;
        for (const auto& folder : folders) names += (names.empty() ? "%" : ", %") + folder.first + "%";
        return "--allow-outside " + pattern + ": not a known folder at its start (known: " + names +
               ")";
    }
    if (!is_drive_path(full) && !is_registry_key(full))
        return "--allow-outside " + pattern +
               ": neither a path with a drive (C:\\...), one beginning with a known folder "
               "(%APPDATA%\\...), nor a registry key HKCU\\...";
    return "";
}

bool matches_outside_pattern(const std::string& pattern, const std::string& written,
                             const KnownFolders& folders) {
    std::string full;
    if (!expanded(pattern, folders, full)) return false;
    // The written side gets the same registry spelling, so long and short forms of the root match
    // each other.
    return names_match(names_of(full), 0, names_of(registry_spelling(written)), 0);
}

// Keeps every match rather than the first, so overlapping patterns are all returned.
std::vector<std::string> matching_patterns(const std::vector<std::string>& patterns,
                                           const std::string& written,
                                           const KnownFolders& folders) {
    std::vector<std::string> matched;
    for (const std::string& pattern : patterns)
        if (matches_outside_pattern(pattern, written, folders)) matched.push_back(pattern);
    return matched;
}
