#pragma once

#include <string>
#include <vector>

// The names in a folder (UTF-8, without "." and ".."), sorted; false when it
// cannot be listed.
[[nodiscard]] bool list_directory(const std::string& path, std::vector<std::string>& names);
