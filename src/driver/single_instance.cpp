#include "driver/single_instance.h"

#include <windows.h>

#include "utf8.h"

LockState lock_state(bool mutex_created, unsigned long last_error) {
    if (last_error == ERROR_ALREADY_EXISTS || last_error == ERROR_ACCESS_DENIED)
        return LockState::held_by_another;
    return mutex_created ? LockState::taken : LockState::unavailable;
}

InstanceLock take_instance_lock(const std::string& appName) {
    // The error is read right after the call: nothing (not even freeing the
    // name) may come in between.
    const std::wstring name = to_wide(instance_mutex_name(appName));
    InstanceLock lock;
    lock.mutex.reset(CreateMutexW(nullptr, TRUE, name.c_str()));
    const DWORD error = GetLastError();
    lock.state = lock_state(static_cast<bool>(lock.mutex), error);
    return lock;
}

SecondInstanceAction second_instance_action(LockState lock, bool pending_installer_present) {
    // Without any lock nobody installs: a pending installer waits there for
    // a start that can take the lock, and the application still starts.
    return lock == LockState::held_by_another && pending_installer_present
               ? SecondInstanceAction::start_nothing
               : SecondInstanceAction::start_application;
}
