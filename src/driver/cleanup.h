#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver/pause.h"

// Removes every entry of versionsDir that is not the installed version's
// directory (names compared in UTF-8, as the version is spelt). Reports
// nothing; what cannot be removed stays for a later start. Removes nothing at
// all when versionsDir is the updater's own directory or one that contains it.
// Entries are reached by the names the listing gives, unchanged (a trailing
// dot or blank, a device name such as CON, paths past 260 characters), and a
// read-only entry is made writable first.
void remove_stale_versions();

// The same, pausing through pause (given milliseconds) instead of Sleep, so a
// test can count the pauses; updater_directory stands for the running
// updater's folder (a full path).
void remove_stale_versions(PauseFunction pause);
void remove_stale_versions(const std::wstring& updater_directory, PauseFunction pause);

// Which object of the file system a path resolves to: the volume's serial
// number and the file index, as a handle to it reports them. Two spellings
// of one directory (other letter case, an 8.3 alias, a trailing dot, a
// junction) give the same identity.
struct FileIdentity {
    unsigned long volume = 0;
    unsigned long index_high = 0;
    unsigned long index_low = 0;
    friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
        return a.volume == b.volume && a.index_high == b.index_high && a.index_low == b.index_low;
    }
};

// The identity of what path resolves to (links followed); nothing when it
// cannot be opened.
std::optional<FileIdentity> file_identity(const std::wstring& path);

// A full directory path and each directory above it, up to its root, each
// ending in a backslash: C:\a\b\ gives C:\a\b\, C:\a\, C:\.
std::vector<std::wstring> directory_and_ancestors(const std::wstring& directory);

// The extended-length form of a full path, which the file system takes as it
// is written: no name loses a trailing dot or blank, none is taken for a
// device, and no 260-character limit applies. C:\a gives \\?\C:\a, \\server\share\a gives
// \\?\UNC\server\share\a, \\.\X gives \\?\X; a path already in that form
// stays. Anything else (not a full path) is returned unchanged.
std::wstring extended_length_form(const std::wstring& full_path);

// The attributes to give an entry so that it can be removed: those it has
// without read-only. Zero would mean "leave unchanged" to the file system,
// so an entry with no other attribute gets FILE_ATTRIBUTE_NORMAL. Only the
// attributes that can be set are kept (not directory, reparse point, ...).
unsigned long writable_attributes(unsigned long attributes);

// The attributes that put back what an entry had (the settable ones).
unsigned long restored_attributes(unsigned long attributes);

// Whether a read-only entry made writable gets its attribute back: when its
// removal failed (it stays), or when its file had other names (links, which
// share the attribute) than the one removed.
[[nodiscard]] bool read_only_restored(bool removed, unsigned long links);

// Whether the cleanup may touch versionsDir at all: not when its identity is
// unknown (it cannot be told apart from the updater's directories) or equals
// that of the updater's directory or any directory above it.
bool versions_dir_removable(const std::optional<FileIdentity>& versions_dir,
                            const std::vector<std::optional<FileIdentity>>& updater_chain);

// Whether an entry stays: its name is the installed version's byte for byte,
// or it resolves to the same object as versionsDir + that version.
bool entry_kept(const std::string& name, const std::string& keep,
                const std::optional<FileIdentity>& entry,
                const std::optional<FileIdentity>& installed);
