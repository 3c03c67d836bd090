#include "driver/cleanup.h"

#include <windows.h>

#include <string>
#include <vector>

#include "unique_handle.h"
#include "updater_config.h"
#include "utf8.h"
#include "version_manifest.h"

namespace {

using unique_find = unique_any<HANDLE, find_close>;

struct Entry {
    std::wstring name;
    DWORD attributes;
};

// The entries of a directory (without "." and ".."), in the order the file
// system delivers them; empty when it cannot be listed. Listing first keeps
// the enumeration apart from the removals.
std::vector<Entry> list_directory(const std::wstring& directory) {
    std::vector<Entry> entries;
    WIN32_FIND_DATAW found;
    const unique_find search(FindFirstFileW((directory + L"*").c_str(), &found));
    if (search.get() == INVALID_HANDLE_VALUE) return entries;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") entries.push_back({name, found.dwFileAttributes});
    } while (FindNextFileW(search.get(), &found));
    return entries;
}

// Removes one entry depth first, stopping at the first failure. A link
// (symbolic link or junction) is removed itself, never what it points to.
bool remove_entry(const std::wstring& path, DWORD attributes) {
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!directory) return DeleteFileW(path.c_str()) != FALSE;
    if (!link) {
        const std::wstring prefix = path + L"\\";
        for (const Entry& child : list_directory(prefix))
            if (!remove_entry(prefix + child.name, child.attributes)) return false;
    }
    return RemoveDirectoryW(path.c_str()) != FALSE;
}

void real_pause(unsigned long milliseconds) { Sleep(milliseconds); }

}  // namespace

void remove_stale_versions() { remove_stale_versions(real_pause); }

void remove_stale_versions(PauseFunction pause) {
    const std::string keep = installed_manifest.version;
    bool slept = false;

    // An empty setting names no directory (listing "" would list the current
    // one). The entries are looked for inside the directory, also when the
    // setting lacks its trailing backslash.
    std::wstring directory = to_wide(updater_config.versionsDir);
    if (directory.empty()) return;
    if (directory.back() != L'\\' && directory.back() != L'/') directory += L'\\';

    for (const Entry& entry : list_directory(directory)) {
        // Compared in UTF-8, as the version is spelt: a code page could not
        // spell every name, and would turn some into the same bytes.
        if (to_utf8(entry.name) == keep) continue;
        if (!slept) {
            pause(100);
            slept = true;
        }
        (void)remove_entry(directory + entry.name, entry.attributes);
    }
}
