#pragma once

// The file operations of the program, one small function each, taking UTF-8
// paths. On Windows each converts at its call and uses the wide form, so a
// path that the ANSI code page cannot spell still names its file; elsewhere
// the plain C and C++ calls take the bytes as they are. The bodies are in
// src/update/files_win.cpp and files_posix.cpp, part of the portable core.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace files {

struct file_close {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using unique_file = std::unique_ptr<std::FILE, file_close>;

// std::fopen.
[[nodiscard]] std::FILE* open(const std::string& path, const char* mode);

// std::remove: 0 on success, otherwise nonzero with errno set.
int remove(const std::string& path);

// std::rename: 0 on success, otherwise nonzero with errno set.
int rename(const std::string& from, const std::string& to);

// Whether the path names something that exists but is not a regular file (a
// directory, a device, a pipe).
[[nodiscard]] bool names_something_but_a_file(const std::string& path);

// Streams opened on a path (libstdc++ for Windows takes wchar_t paths).
[[nodiscard]] std::ifstream input(const std::string& path, std::ios::openmode mode = std::ios::in);
[[nodiscard]] std::ofstream output(const std::string& path,
                                   std::ios::openmode mode = std::ios::out);

// --- durable staging ---------------------------------------------------------

// One reading of the volume that holds folder: the bytes the user may still
// write there, as the system counts them for this user (a disk quota counts:
// on Windows the lpFreeBytesAvailableToCaller of GetDiskFreeSpaceExW,
// elsewhere statvfs's f_bavail), and the volume's size (GetDiskFreeSpaceExW's
// total, statvfs's f_blocks); each -1 when it cannot be read. folder names a
// directory; an empty one is the current directory.
struct VolumeSpace {
    std::int64_t free_for_user = -1;
    std::int64_t total = -1;
};
[[nodiscard]] VolumeSpace volume_space(const std::string& folder);

// Writes what the stream still buffers and asks the system to put the file's
// data on the device (fflush, then FlushFileBuffers or fsync on its handle),
// so that after a power loss the file holds what was written, not zeros.
// False when either step fails.
[[nodiscard]] bool flush_to_device(std::FILE* file);

// std::rename (0 on success, otherwise nonzero), but the move is on the device
// when it returns: on Windows MoveFileExW with MOVEFILE_WRITE_THROUGH (and
// MOVEFILE_COPY_ALLOWED, as the C library's rename does), elsewhere rename
// and an fsync of the target's folder.
[[nodiscard]] int rename_written_through(const std::string& from, const std::string& to);

// Makes a file that is read-only writable, so that it can be removed,
// replaced or opened for writing (Windows refuses all three): on Windows
// clears FILE_ATTRIBUTE_READONLY, elsewhere adds the owner's write
// permission. Leaves anything else (no file there, a directory, a file that
// is writable) as it is.
void make_writable(const std::string& path);

// Removes a file of the updater's own (a staging file), read-only or not: 0
// on success, as remove.
inline int remove_own(const std::string& path) {
    make_writable(path);
    return remove(path);
}

// --- sizes, existence, replacing and the temporary folder --------------------

// Whether the path names anything (a file, a directory, a device); on
// Windows also with a trailing separator, which the C library's stat refuses.
[[nodiscard]] bool exists(const std::string& path);

// The size of a regular file, or -1 (missing, a directory, a device).
[[nodiscard]] std::int64_t size(const std::string& path);

// Renames from over to, replacing a file that is there (std::rename on
// Windows refuses to): true on success.
[[nodiscard]] bool rename_over(const std::string& from, const std::string& to);

// The folder for temporary files, ending in a separator (GetTempPathW: TMP,
// TEMP, USERPROFILE, the Windows folder; elsewhere TMPDIR or /tmp).
[[nodiscard]] std::string temporary_folder();

}  // namespace files
