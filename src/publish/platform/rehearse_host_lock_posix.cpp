#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "publish/platform/rehearse_host.h"

struct HeldLock {
    int fd = -1;
};

void HeldLockEnd::operator()(HeldLock* lock) const {
    if (lock->fd >= 0) ::close(lock->fd);  // the lock ends with the descriptor
    delete lock;
}

HeldLockPtr hold_lock(const std::string& path) {
    // Close-on-exec: a Wine server started later must not keep it held.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    HeldLockPtr lock(new HeldLock);
    lock->fd = fd;
    return lock;
}

bool owned_by_this_user(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && status.st_uid == ::getuid();
}
