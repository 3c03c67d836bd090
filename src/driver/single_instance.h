#pragma once

#include <string>

#include "instance_name.h"
#include "unique_handle.h"

// Only one updater per application does update work at a time: the one that
// created the application's named mutex.

// What the mutex creation says of the lock: this process took it (a handle,
// and the error read right after the call is neither "already exists" nor
// "access denied"); another process holds it (either of those errors); or it
// cannot be had at all (no handle for another reason, such as a name in a
// namespace that does not exist). Only the first may do update work.
enum class LockState { taken, held_by_another, unavailable };
[[nodiscard]] LockState lock_state(bool mutex_created, unsigned long last_error);

// The mutex of one start. Owned from its creation and never released
// explicitly: closing the handle when the run ends is what frees the name
// for the next updater.
struct InstanceLock {
    unique_handle mutex;
    LockState state = LockState::unavailable;
};
[[nodiscard]] InstanceLock take_instance_lock(const std::string& appName);

// What a start that did not take the lock does.
enum class SecondInstanceAction {
    start_application,
    // The lock holder installs (or has just staged) a package: an application
    // started now would run the very files the installer replaces, so
    // nothing starts; the holder starts the new version when it is done.
    start_nothing,
};
[[nodiscard]] SecondInstanceAction second_instance_action(LockState lock,
                                                          bool pending_installer_present);
