#pragma once

// The writes outside the scratch installation a publisher declares with
// --allow-outside: a Windows path that may begin with a known folder
// (%APPDATA%, %LOCALAPPDATA%, %USERPROFILE%, ...), or a registry key
// HKCU\...; "*" matches within one name, "**" any number of folders. Names
// are compared as Windows compares them.

#include <string>
#include <utility>
#include <vector>

// The known folders as the rehearsal's programs see them: {"APPDATA",
// "C:\users\me\AppData\Roaming"}, names in capitals.
using KnownFolders = std::vector<std::pair<std::string, std::string>>;

// Why the pattern cannot be used (an unknown %NAME%, neither a drive path, a
// known folder nor HKCU\...), or empty.
[[nodiscard]] std::string outside_pattern_problem(const std::string& pattern,
                                                  const KnownFolders& folders);

// Whether the Windows path or HKCU\ key (as the rehearsal reports them)
// matches the pattern.
[[nodiscard]] bool matches_outside_pattern(const std::string& pattern, const std::string& written,
                                           const KnownFolders& folders);

// The patterns that the written path or key matches, in their order.
[[nodiscard]] std::vector<std::string> matching_patterns(const std::vector<std::string>& patterns,
                                                         const std::string& written,
                                                         const KnownFolders& folders);
