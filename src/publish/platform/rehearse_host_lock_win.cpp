#include <windows.h>

#include <utility>

#include "publish/platform/rehearse_host.h"
#include "unique_handle.h"
#include "utf8.h"

struct HeldLock {
    unique_hfile file;
};

void HeldLockEnd::operator()(HeldLock* lock) const { delete lock; }

HeldLockPtr hold_lock(const std::string& path) {
    // No sharing: while this handle is open no other can open the file. Not
    // inheritable, so the programs started do not keep it.
    unique_hfile file(CreateFileW(to_wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return nullptr;
    return HeldLockPtr(new HeldLock{std::move(file)});
}

bool owned_by_this_user(const std::string&) { return true; }
