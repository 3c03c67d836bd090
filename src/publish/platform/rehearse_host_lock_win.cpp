#include <windows.h>

#include "publish/platform/rehearse_host.h"
#include "utf8.h"

struct HeldLock {
    HANDLE file = INVALID_HANDLE_VALUE;
};

void HeldLockEnd::operator()(HeldLock* lock) const {
    if (lock->file != INVALID_HANDLE_VALUE) CloseHandle(lock->file);
    delete lock;
}

HeldLockPtr hold_lock(const std::string& path) {
    // No sharing: while this handle is open no other can open the file. Not
    // inheritable, so the programs started do not keep it.
    const HANDLE file = CreateFileW(to_wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    HeldLockPtr lock(new HeldLock);
    lock->file = file;
    return lock;
}

bool owned_by_this_user(const std::string&) { return true; }
