#pragma once

#include <string>

// The name of the mutex that the running updater of an application holds:
// the updater takes it so that one updater per application does update work,
// and the update packages that pack builds look for it to know they were
// started by this application's updater.
inline std::string instance_mutex_name(const std::string& appName) {
    return appName + "-B26CEB6A-780B-45D9-BE64-F431BF698D7C";
}
