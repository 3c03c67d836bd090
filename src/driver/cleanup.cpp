#include "driver/cleanup.h"

#include <windows.h>

#include <optional>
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

// The running updater's folder, ending in a backslash.
std::wstring module_directory() {
    wchar_t buffer[32768];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, sizeof buffer / sizeof buffer[0]);
    std::wstring path(buffer, length);
    const auto slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// The directory as a full path ("..", "." and relative parts resolved).
std::wstring full_path(const std::wstring& path) {
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return path;
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) return path;
    full.resize(length);
    return full;
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::wstring& path) {
    // No access rights are asked for: only the identity is read. Backup
    // semantics open directories too.
    const HANDLE file =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    const unique_handle opened(file);
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file, &information)) return std::nullopt;
    return FileIdentity{information.dwVolumeSerialNumber, information.nFileIndexHigh,
                        information.nFileIndexLow};
}

std::vector<std::wstring> directory_and_ancestors(const std::wstring& directory) {
    std::vector<std::wstring> chain;
    std::wstring current = directory;
    if (!current.empty() && current.back() != L'\\') current += L'\\';
    while (current.size() >= 2) {
        chain.push_back(current);
        // Up to the root: a drive's root has no backslash before its own,
        // and the two that open a server path name no directory.
        const auto slash = current.rfind(L'\\', current.size() - 2);
        if (slash == std::wstring::npos || slash < 2) break;
        current.resize(slash + 1);
    }
    return chain;
}

bool versions_dir_removable(const std::optional<FileIdentity>& versions_dir,
                            const std::vector<std::optional<FileIdentity>>& updater_chain) {
    if (!versions_dir) return false;
    for (const std::optional<FileIdentity>& directory : updater_chain)
        if (directory && *directory == *versions_dir) return false;
    return true;
}

bool entry_kept(const std::string& name, const std::string& keep,
                const std::optional<FileIdentity>& entry,
                const std::optional<FileIdentity>& installed) {
    if (name == keep) return true;
    return entry && installed && *entry == *installed;
}

void remove_stale_versions() { remove_stale_versions(real_pause); }

void remove_stale_versions(PauseFunction pause) {
    remove_stale_versions(module_directory(), pause);
}

void remove_stale_versions(const std::wstring& updater_directory, PauseFunction pause) {
    const std::string keep = installed_manifest.version;
    bool slept = false;

    // An empty setting names no directory (listing "" would list the current
    // one). The entries are looked for inside the directory, also when the
    // setting lacks its trailing backslash.
    std::wstring directory = to_wide(updater_config.versionsDir);
    if (directory.empty()) return;
    if (directory.back() != L'\\' && directory.back() != L'/') directory += L'\\';

    // A versionsDir that is the updater's folder or lies above it (the root,
    // "..\", the program folder) holds the settings, the application and
    // whatever lies beside them: nothing there is the cleanup's. Identities,
    // not path text, tell: other case, 8.3 aliases and junctions alike.
    std::vector<std::optional<FileIdentity>> updater_chain;
    for (const std::wstring& above : directory_and_ancestors(full_path(updater_directory)))
        updater_chain.push_back(file_identity(above));
    if (!versions_dir_removable(file_identity(directory), updater_chain)) return;

    // The installed version's directory under any spelling the file system
    // resolves to it (Beta for beta, "2.0" for "2.0.", an 8.3 alias) stays.
    // When it does not exist, the names alone decide.
    const std::optional<FileIdentity> installed =
        keep.empty() ? std::nullopt : file_identity(directory + to_wide(keep));

    for (const Entry& entry : list_directory(directory)) {
        // Compared in UTF-8, as the version is spelt: a code page could not
        // spell every name, and would turn some into the same bytes.
        const std::optional<FileIdentity> identity =
            installed ? file_identity(directory + entry.name) : std::nullopt;
        if (entry_kept(to_utf8(entry.name), keep, identity, installed)) continue;
        if (!slept) {
            pause(100);
            slept = true;
        }
        (void)remove_entry(directory + entry.name, entry.attributes);
    }
}
