// The durable staging calls of utf8_files.h on Windows: UTF-8 paths converted
// once, the W functions called.

#include <windows.h>
//
#include <io.h>

#include "utf8.h"
#include "utf8_files.h"

namespace files {

std::int64_t free_bytes_for_user(const std::string& folder) {
    // A directory, not a file; a server path needs its trailing backslash,
    // which the folder of a path keeps.
    const std::wstring name = to_wide(folder.empty() ? std::string(".\\") : folder);
    ULARGE_INTEGER for_caller{}, total{}, free_on_volume{};
    if (!::GetDiskFreeSpaceExW(name.c_str(), &for_caller, &total, &free_on_volume)) return -1;
    const std::uint64_t bytes = for_caller.QuadPart;
    return bytes > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                         : static_cast<std::int64_t>(bytes);
}

bool flush_to_device(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    const intptr_t handle = ::_get_osfhandle(::_fileno(file));
    if (handle == -1) return false;
    return ::FlushFileBuffers(reinterpret_cast<HANDLE>(handle)) != 0;
}

int rename_written_through(const std::string& from, const std::string& to) {
    return ::MoveFileExW(to_wide(from).c_str(), to_wide(to).c_str(),
                         MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)
               ? 0
               : -1;
}

}  // namespace files
