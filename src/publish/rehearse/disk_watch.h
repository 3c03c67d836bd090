#pragma once

// What the rehearsal's programs did outside the scratch installation: every
// file under the watched folders before and after a step, and the keys of the
// user's registry, compared as values.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Every file under the folders (but the allowed ones) with its size and time.
using Snapshot = std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>>;

// Whether path is one of allowed_paths or lies below one of them.
bool is_below_any(const std::string& path, const std::vector<std::string>& allowed_paths);

Snapshot take_snapshot(const std::vector<std::string>& folders,
                       const std::vector<std::string>& allowed_paths);

// The files of after that before did not have or had with another size or time.
std::vector<std::string> written_since(const Snapshot& before, const Snapshot& after);

// The keys of a Wine registry file ("[Software\\A\\B] 1700000000"), with
// their backslashes single.
std::set<std::string> registry_keys(const std::string& text);

// Whether a new key of the user's registry (without "HKCU\\") is one an
// installer made: below Software, but not Wine's own keys nor Microsoft's,
// except the uninstall entries and the programs started at logon.
bool is_reported_key(const std::string& key);
