#include "driver/single_instance.h"

#include <windows.h>

#include "utf8.h"

std::string instance_mutex_name(const std::string& appName) {
    return appName + "-B26CEB6A-780B-45D9-BE64-F431BF698D7C";
}

bool is_first_instance(bool mutex_created, unsigned long last_error) {
    return mutex_created && last_error != ERROR_ALREADY_EXISTS && last_error != ERROR_ACCESS_DENIED;
}

InstanceLock take_instance_lock(const std::string& appName) {
    // The error is read right after the call: nothing (not even freeing the
    // name) may come in between.
    const std::wstring name = to_wide(instance_mutex_name(appName));
    InstanceLock lock;
    lock.mutex.reset(CreateMutexW(nullptr, TRUE, name.c_str()));
    const DWORD error = GetLastError();
    lock.first = is_first_instance(static_cast<bool>(lock.mutex), error);
    return lock;
}

SecondInstanceAction second_instance_action(bool pending_installer_present) {
    return pending_installer_present ? SecondInstanceAction::start_nothing
                                     : SecondInstanceAction::start_application;
}
