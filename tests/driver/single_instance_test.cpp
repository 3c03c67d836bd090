// The single-instance lock: what its creation says, and what a start that did
// not take it does.

#include "driver/single_instance.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unique_handle.h"

namespace {

TEST(SingleInstance, MutexName) {
    EXPECT_EQ(instance_mutex_name("Demo"), "Demo-B26CEB6A-780B-45D9-BE64-F431BF698D7C");
    EXPECT_EQ(instance_mutex_name(""), "-B26CEB6A-780B-45D9-BE64-F431BF698D7C");
}

// Only a taken lock may do update work.
TEST(SingleInstance, LockState) {
    const struct {
        bool created;
        unsigned long error;
        LockState state;
    } rows[] = {
        {true, ERROR_SUCCESS, LockState::taken},
        {true, ERROR_INVALID_HANDLE, LockState::taken},
        {true, ERROR_ALREADY_EXISTS, LockState::held_by_another},
        {false, ERROR_ACCESS_DENIED, LockState::held_by_another},
        // No handle means no lock, whatever the error says.
        {false, ERROR_PATH_NOT_FOUND, LockState::unavailable},
        {false, ERROR_INVALID_HANDLE, LockState::unavailable},
        {false, ERROR_SUCCESS, LockState::unavailable},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.created) + " " + std::to_string(row.error));
        EXPECT_EQ(lock_state(row.created, row.error), row.state);
    }
}

// A start that did not take the lock starts the application unless another
// updater holds the lock while a package is pending (it installs it, or has
// just staged it).
TEST(SingleInstance, SecondInstanceStartsNothingOnlyBesideAHolderWithAPendingInstaller) {
    const struct {
        LockState lock;
        bool pending_installer_present;
        SecondInstanceAction action;
    } rows[] = {
        {LockState::held_by_another, false, SecondInstanceAction::start_application},
        {LockState::held_by_another, true, SecondInstanceAction::start_nothing},
        // No lock at all: nobody installs, the application starts.
        {LockState::unavailable, false, SecondInstanceAction::start_application},
        {LockState::unavailable, true, SecondInstanceAction::start_application},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(static_cast<int>(row.lock)) + " " +
                     std::to_string(row.pending_installer_present));
        EXPECT_EQ(second_instance_action(row.lock, row.pending_installer_present), row.action);
    }
}

// A mutex already held by another process, or created first by this test,
// makes the next creation report that it exists.
TEST(SingleInstance, ExistingMutexMeansSecondInstance) {
    const std::string name =
        instance_mutex_name("single-instance-test-" + std::to_string(GetCurrentProcessId()));
    unique_handle first(CreateMutexA(nullptr, TRUE, name.c_str()));
    ASSERT_EQ(lock_state(static_cast<bool>(first), GetLastError()), LockState::taken);

    unique_handle second(CreateMutexA(nullptr, TRUE, name.c_str()));
    EXPECT_EQ(lock_state(static_cast<bool>(second), GetLastError()), LockState::held_by_another);
}

// A name in a namespace that does not exist gives no handle: no lock.
TEST(SingleInstance, NameThatCannotBeCreatedMeansSecondInstance) {
    const std::string name = instance_mutex_name("no-such-namespace\\single-instance-test");
    unique_handle mutex(CreateMutexA(nullptr, TRUE, name.c_str()));
    const DWORD error = GetLastError();
    EXPECT_FALSE(mutex);
    EXPECT_EQ(lock_state(static_cast<bool>(mutex), error), LockState::unavailable);
}

}  // namespace
