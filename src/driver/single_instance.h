#pragma once

#include <string>

#include "unique_handle.h"

// Only one updater per application does update work at a time: the one that
// created the application's named mutex.

// The single-instance mutex name for an application.
std::string instance_mutex_name(const std::string& appName);

// Whether this process is the first instance, from the mutex creation: it
// needs a handle (without one no lock is held, so the run must not do update
// work), and the error read right after the call must be neither "already
// exists" nor "access denied".
bool is_first_instance(bool mutex_created, unsigned long last_error);

// The mutex of one start. Owned from its creation and never released
// explicitly: closing the handle when the run ends is what frees the name
// for the next updater.
struct InstanceLock {
    unique_handle mutex;
    bool first = false;
};
[[nodiscard]] InstanceLock take_instance_lock(const std::string& appName);

// What a start that did not get the lock does.
enum class SecondInstanceAction {
    start_application,
    // The lock holder installs (or has just staged) a package: an application
    // started now would run the very files the installer replaces, so
    // nothing starts; the holder starts the new version when it is done.
    start_nothing,
};
[[nodiscard]] SecondInstanceAction second_instance_action(bool pending_installer_present);
