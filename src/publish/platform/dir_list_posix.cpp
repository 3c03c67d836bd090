/*
 * Collects a folder's entry names with opendir and readdir, the unique_ptr closing the handle on
 * each way out.
 */
#include <dirent.h>

#include <algorithm>
#include <memory>

#include "publish/platform/dir_list.h"

namespace {
struct dir_close {
    void operator()(DIR* dir) const { closedir(dir); }
};
}  // namespace

bool list_directory(const std::string& path, std::vector<std::string>& names) {
    const std::unique_ptr<DIR, dir_close> dir(opendir(path.c_str()));
    if (!dir) return false;
    // Cleared only once the folder is open, so a failed call leaves the caller's list alone.
    names.clear();
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return true;
}
