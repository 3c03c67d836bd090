#include "driver/cleanup.h"

#include <windows.h>

#include <cwchar>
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

// A read-only entry made writable, and what puts it back: its attributes and
// how many names (hard links) its file had.
struct ClearedReadOnly {
    unique_handle entry;
    DWORD attributes;
    DWORD links = 1;
};

bool set_attributes(HANDLE entry, DWORD attributes) {
    FILE_BASIC_INFO basic{};  // zero times: left as they are
    basic.FileAttributes = attributes;
    return SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic) != FALSE;
}

// Clears the read-only attribute of the entry itself: opened as a reparse
// point, a link is changed, never what it points to. Windows refuses to
// delete a read-only file, and Wine maps a read-only directory to one
// without write permission, which blocks the removal of its children.
// Nothing when the entry is not read-only or cannot be changed (its
// removal then fails as it would have).
std::optional<ClearedReadOnly> clear_read_only(const std::wstring& path, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return std::nullopt;
    const auto open = [&](DWORD access) {
        return CreateFileW(
            path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    };
    HANDLE opened = open(FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    // Wine refuses write access of any kind to a file without write
    // permission, yet changes its attributes through a handle that may only
    // read them (as its own SetFileAttributesW does). Windows grants the
    // first; there the second cannot change anything.
    if (opened == INVALID_HANDLE_VALUE) opened = open(FILE_READ_ATTRIBUTES);
    if (opened == INVALID_HANDLE_VALUE) return std::nullopt;
    ClearedReadOnly cleared{unique_handle(opened), attributes};
    // The attributes now, from the entry itself rather than the listing.
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileInformationByHandle(opened, &information)) {
        cleared.attributes = information.dwFileAttributes;
        cleared.links = information.nNumberOfLinks;
    }
    if ((cleared.attributes & FILE_ATTRIBUTE_READONLY) == 0) return std::nullopt;
    if (!set_attributes(opened, writable_attributes(cleared.attributes))) return std::nullopt;
    return cleared;
}

// Puts the read-only attribute back where the file outlives this entry: its
// removal failed, or the file has other names (hard links share the
// attribute, and the others may lie outside versionsDir). Through the handle,
// which still reaches the file after its name went.
void restore_read_only(const std::optional<ClearedReadOnly>& cleared, bool removed) {
    if (cleared && read_only_restored(removed, cleared->links))
        (void)set_attributes(cleared->entry.get(), restored_attributes(cleared->attributes));
}

// Removes one entry depth first, stopping at the first failure. A link
// (symbolic link or junction) is removed itself, never what it points to.
// path is in the extended-length form, so each name is reached as the listing gave it.
bool remove_entry(const std::wstring& path, DWORD attributes) {
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const std::optional<ClearedReadOnly> cleared = clear_read_only(path, attributes);
    bool removed = true;
    if (!directory) {
        removed = DeleteFileW(path.c_str()) != FALSE;
    } else {
        if (!link) {
            const std::wstring prefix = path + L"\\";
            for (const Entry& child : list_directory(prefix)) {
                removed = remove_entry(prefix + child.name, child.attributes);
                if (!removed) break;
            }
        }
        removed = removed && RemoveDirectoryW(path.c_str()) != FALSE;
    }
    restore_read_only(cleared, removed);
    return removed;
}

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

std::wstring extended_length_form(const std::wstring& full_path) {
    const auto starts_with = [&](const wchar_t* prefix) {
        return full_path.compare(0, std::wcslen(prefix), prefix) == 0;
    };
    if (starts_with(L"\\\\?\\")) return full_path;
    if (starts_with(L"\\\\.\\")) return L"\\\\?\\" + full_path.substr(4);
    if (starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full_path.substr(2);
    const bool drive = full_path.size() >= 3 && full_path[1] == L':' && full_path[2] == L'\\' &&
                       ((full_path[0] >= L'A' && full_path[0] <= L'Z') ||
                        (full_path[0] >= L'a' && full_path[0] <= L'z'));
    return drive ? L"\\\\?\\" + full_path : full_path;
}

unsigned long writable_attributes(unsigned long attributes) {
    const unsigned long writable = restored_attributes(attributes) & ~FILE_ATTRIBUTE_READONLY;
    return writable == 0 ? FILE_ATTRIBUTE_NORMAL : writable;
}

bool read_only_restored(bool removed, unsigned long links) { return !removed || links > 1; }

unsigned long restored_attributes(unsigned long attributes) {
    constexpr unsigned long settable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                       FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                       FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const unsigned long kept = attributes & settable;
    return kept == 0 ? FILE_ATTRIBUTE_NORMAL : kept;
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

void remove_stale_versions() { remove_stale_versions(system_pause); }

void remove_stale_versions(PauseFunction pause) {
    remove_stale_versions(module_directory(), pause);
}

void remove_stale_versions(const std::wstring& updater_directory, PauseFunction pause) {
    const std::string keep = installed_manifest.version;
    bool slept = false;

    // An empty setting names no directory (listing "" would list the current
    // one). The entries are looked for inside the directory, also when the
    // setting lacks its trailing backslash. Made a full path once: the plain
    // form decides what the directory and the installed version are, as the
    // updater's other paths reach them; the extended-length form reaches each entry.
    std::wstring setting = to_wide(updater_config.versionsDir);
    if (setting.empty()) return;
    if (setting.back() != L'\\' && setting.back() != L'/') setting += L'\\';
    std::wstring directory = full_path(setting);
    if (directory.empty() || directory.back() != L'\\') directory += L'\\';
    const std::wstring extended_directory = extended_length_form(directory);

    // A versionsDir that is the updater's folder or lies above it (the root,
    // "..\", the program folder) holds the settings, the application and
    // whatever lies beside them: nothing there is the cleanup's. Identities,
    // not path text, tell: other case, 8.3 aliases and junctions alike.
    std::vector<std::optional<FileIdentity>> updater_chain;
    for (const std::wstring& above : directory_and_ancestors(full_path(updater_directory)))
        updater_chain.push_back(file_identity(above));
    if (!versions_dir_removable(file_identity(directory), updater_chain)) return;

    // The installed version's directory under any spelling the file system
    // resolves to it (Beta for beta, "2.0" for "2.0.", an 8.3 alias) stays:
    // its identity comes from the plain path, as the updater starts it.
    // When it does not exist, the names alone decide.
    const std::optional<FileIdentity> installed =
        keep.empty() ? std::nullopt : file_identity(directory + to_wide(keep));

    for (const Entry& entry : list_directory(extended_directory)) {
        // Each entry by its own name: a stale "2.0." beside an installed
        // "2.0" is another directory, which the plain path would not reach.
        const std::wstring path = extended_directory + entry.name;
        // Compared in UTF-8, as the version is spelt: a code page could not
        // spell every name, and would turn some into the same bytes.
        const std::optional<FileIdentity> identity = installed ? file_identity(path) : std::nullopt;
        if (entry_kept(to_utf8(entry.name), keep, identity, installed)) continue;
        if (!slept) {
            pause(100);
            slept = true;
        }
        (void)remove_entry(path, entry.attributes);
    }
}
