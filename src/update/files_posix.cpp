// The file calls of utf8_files.h elsewhere: the bytes of a path are the path.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "utf8_files.h"

namespace files {

std::FILE* open(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

int remove(const std::string& path) { return std::remove(path.c_str()); }

int rename(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str());
}

bool names_something_but_a_file(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
}

std::ifstream input(const std::string& path, std::ios::openmode mode) {
    return std::ifstream(path, mode);
}

std::ofstream output(const std::string& path, std::ios::openmode mode) {
    return std::ofstream(path, mode);
}

namespace {

std::int64_t bytes_of(std::uint64_t blocks, std::uint64_t block) {
    if (block != 0 && blocks > static_cast<std::uint64_t>(INT64_MAX) / block) return INT64_MAX;
    return static_cast<std::int64_t>(blocks * block);
}

}  // namespace

VolumeSpace volume_space(const std::string& folder) {
    struct statvfs volume {};
    if (::statvfs(folder.empty() ? "." : folder.c_str(), &volume) != 0) return {};
    // f_bavail: the blocks an unprivileged user may still take (the root
    // reserve does not count).
    return {bytes_of(volume.f_bavail, volume.f_frsize), bytes_of(volume.f_blocks, volume.f_frsize)};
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

void make_writable(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        (status.st_mode & S_IWUSR) != 0)
        return;
    (void)::chmod(path.c_str(), (status.st_mode & 07777) | S_IWUSR);
}

bool exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

std::int64_t size(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
    return static_cast<std::int64_t>(status.st_size);
}

bool rename_over(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

std::string temporary_folder() {
    const char* folder = std::getenv("TMPDIR");
    std::string text = folder != nullptr && *folder != '\0' ? folder : "/tmp";
    if (text.back() != '/') text += '/';
    return text;
}

}  // namespace files
