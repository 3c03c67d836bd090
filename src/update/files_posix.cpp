// The durable staging calls of utf8_files.h elsewhere: the bytes of a path
// are the path.

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

#include "utf8_files.h"

namespace files {

std::int64_t free_bytes_for_user(const std::string& folder) {
    struct statvfs volume {};
    if (::statvfs(folder.empty() ? "." : folder.c_str(), &volume) != 0) return -1;
    // f_bavail: the blocks an unprivileged user may still take (the root
    // reserve does not count).
    const std::uint64_t blocks = volume.f_bavail, block = volume.f_frsize;
    if (block != 0 && blocks > static_cast<std::uint64_t>(INT64_MAX) / block) return INT64_MAX;
    return static_cast<std::int64_t>(blocks * block);
}

bool flush_to_device(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    return ::fsync(::fileno(file)) == 0;
}

int rename_written_through(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return -1;
    // The new name is durable once its folder is on the device; a folder
    // that cannot be opened or synced leaves the rename done all the same.
    const std::size_t slash = to.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : to.substr(0, slash + 1);
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        (void)::fsync(descriptor);
        ::close(descriptor);
    }
    return 0;
}

}  // namespace files
