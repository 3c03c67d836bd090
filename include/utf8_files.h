#pragma once

// The file operations of the program, one small function each, taking UTF-8
// paths. On Windows each converts at its call and uses the wide form, so a
// path that the ANSI code page cannot spell still names its file; elsewhere
// the plain C and C++ calls take the bytes as they are.

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#ifdef _WIN32
#include "utf8.h"
#endif

namespace files {

struct file_close {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using unique_file = std::unique_ptr<std::FILE, file_close>;

// std::fopen.
inline std::FILE* open(const std::string& path, const char* mode) {
#ifdef _WIN32
    return ::_wfopen(to_wide(path).c_str(), to_wide(mode).c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

// std::remove: 0 on success, otherwise nonzero with errno set.
inline int remove(const std::string& path) {
#ifdef _WIN32
    return ::_wremove(to_wide(path).c_str());
#else
    return std::remove(path.c_str());
#endif
}

// std::rename: 0 on success, otherwise nonzero with errno set.
inline int rename(const std::string& from, const std::string& to) {
#ifdef _WIN32
    return ::_wrename(to_wide(from).c_str(), to_wide(to).c_str());
#else
    return std::rename(from.c_str(), to.c_str());
#endif
}

// Whether the path names something that exists but is not a regular file (a
// directory, a device, a pipe).
inline bool names_something_but_a_file(const std::string& path) {
#ifdef _WIN32
    struct _stat64 status {};
    return ::_wstat64(to_wide(path).c_str(), &status) == 0 && (status.st_mode & _S_IFREG) == 0;
#else
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
#endif
}

// Streams opened on a path (libstdc++ for Windows takes wchar_t paths).
inline std::ifstream input(const std::string& path, std::ios::openmode mode = std::ios::in) {
#ifdef _WIN32
    return std::ifstream(to_wide(path).c_str(), mode);
#else
    return std::ifstream(path, mode);
#endif
}

inline std::ofstream output(const std::string& path, std::ios::openmode mode = std::ios::out) {
#ifdef _WIN32
    return std::ofstream(to_wide(path).c_str(), mode);
#else
    return std::ofstream(path, mode);
#endif
}

// --- durable staging (files_win.cpp / files_posix.cpp, library updater_files) ---

// The bytes the user may still write on the volume that holds folder, as the
// system counts them for this user (a disk quota counts: on Windows the
// lpFreeBytesAvailableToCaller of GetDiskFreeSpaceExW, elsewhere statvfs's
// f_bavail); -1 when they cannot be read. folder names a directory; an empty
// one is the current directory.
[[nodiscard]] std::int64_t free_bytes_for_user(const std::string& folder);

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

}  // namespace files
