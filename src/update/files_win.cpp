// The file calls of utf8_files.h on Windows: UTF-8 paths converted once, the
// W functions called.

#include <windows.h>
//
#include <io.h>
#include <sys/stat.h>

#include "utf8.h"
#include "utf8_files.h"

namespace files {

// The mode is widened too, because _wfopen takes both arguments as wide strings. A null result
// means the file could not be opened.
std::FILE* open(const std::string& path, const char* mode) {
    return ::_wfopen(to_wide(path).c_str(), to_wide(mode).c_str());
}

int remove(const std::string& path) { return ::_wremove(to_wide(path).c_str()); }

// _wrename fails when the target already exists, so a caller that means to replace a file removes
// it first or uses rename_over.
int rename(const std::string& from, const std::string& to) {
    return ::_wrename(to_wide(from).c_str(), to_wide(to).c_str());
}

bool names_something_but_a_file(const std::string& path) {
    struct _stat64 status {};
    // A path that cannot be queried, a missing one included, gives false: only something found
    // there and not a regular file counts.
    return ::_wstat64(to_wide(path).c_str(), &status) == 0 && (status.st_mode & _S_IFREG) == 0;
}

std::ifstream input(const std::string& path, std::ios::openmode mode) {
    return std::ifstream(to_wide(path).c_str(), mode);
}

std::ofstream output(const std::string& path, std::ios::openmode mode) {
    return std::ofstream(to_wide(path).c_str(), mode);
}

namespace {

std::int64_t clamped(std::uint64_t bytes) {
    // Without the cap, a count above INT64_MAX would turn negative, which the reserve check in
    // leaves_reserve takes as unknown free space.
    return bytes > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                         : static_cast<std::int64_t>(bytes);
}

}  // namespace

VolumeSpace volume_space(const std::string& folder) {
    // A directory, not a file; a server path needs its trailing backslash,
    // which the folder of a path keeps.
    const std::wstring name = to_wide(folder.empty() ? std::string(".\\") : folder);
    // for_caller respects per-user disk quotas, so it can be lower than free_on_volume; it is the
    // figure returned as free.
    ULARGE_INTEGER for_caller{}, total{}, free_on_volume{};
    if (!::GetDiskFreeSpaceExW(name.c_str(), &for_caller, &total, &free_on_volume)) return {};
    return {clamped(for_caller.QuadPart), clamped(total.QuadPart)};
}

bool flush_to_device(std::FILE* file) {
    // The order matters: fflush hands the C runtime's buffer to Windows, and FlushFileBuffers can
    // only push out what Windows already holds.
    if (std::fflush(file) != 0) return false;
    // The handle still belongs to the FILE, so it is not closed here.
    const intptr_t handle = ::_get_osfhandle(::_fileno(file));
    if (handle == -1) return false;
    return ::FlushFileBuffers(reinterpret_cast<HANDLE>(handle)) != 0;
}

int rename_written_through(const std::string& from, const std::string& to) {
    // With no MOVEFILE_REPLACE_EXISTING an existing target makes this fail, which is why
    // replace_patch removes patch beforehand. A move to another volume is done as a copy and a
    // delete.
    return ::MoveFileExW(to_wide(from).c_str(), to_wide(to).c_str(),
                         MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)
               ? 0
               : -1;
}

void make_writable(const std::string& path) {
    const std::wstring name = to_wide(path);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    // Both bits are tested at once: a read-only file gives 0x01 and goes on, while a read-only
    // directory gives 0x11 and is left alone.
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) !=
            FILE_ATTRIBUTE_READONLY)
        return;
    // Clearing the only attribute leaves 0, so FILE_ATTRIBUTE_NORMAL, which stands for no other
    // attributes, is set instead.
    const DWORD writable = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    (void)::SetFileAttributesW(name.c_str(), writable == 0 ? FILE_ATTRIBUTE_NORMAL : writable);
}

bool exists(const std::string& path) {
    return ::GetFileAttributesW(to_wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::int64_t size(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(to_wide(path).c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return -1;
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 4294967301.
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                     data.nFileSizeLow);
}

// Replaces an existing file, but without MOVEFILE_COPY_ALLOWED it fails when the two paths are on
// different volumes.
bool rename_over(const std::string& from, const std::string& to) {
    return ::MoveFileExW(to_wide(from).c_str(), to_wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) !=
           0;
}

std::string temporary_folder() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
    // A buffer that is too small makes GetTempPathW return the size it needs, which is above
    // MAX_PATH; that and a plain failure fall back to the current directory.
    if (length == 0 || length > MAX_PATH) return ".\\";
    return to_utf8(std::wstring(buffer, length));
}

}  // namespace files
