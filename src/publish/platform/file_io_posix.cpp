// The POSIX part of the publisher's files: a new file with mode 0600 or
// 0644, and whether standard error is a terminal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "publish/platform/file_io.h"

namespace {

struct close_fd {
    int fd;
    ~close_fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool write_new_file(const std::string& path, const std::string& bytes, bool private_file,
                    std::string& error) {
    // O_EXCL: never overwrite, never follow a planted link; the mode is set
    // at creation, so the key is never readable by others, not even briefly.
    const close_fd file{
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, private_file ? 0600 : 0644)};
    if (file.fd < 0) {
        error = errno == EEXIST ? path + " already exists; not overwriting it"
                                : "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    if (private_file && ::fchmod(file.fd, 0600) != 0) {  // in case a umask was odd
        error = "cannot restrict " + path + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) != 0; }

std::string last_file_error() { return std::strerror(errno); }
