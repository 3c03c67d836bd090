#pragma once

#include <string>

#include "completion.h"
#include "driver/pause.h"

// What run_installer returns when patch is still in use by another process
// (an installer that an earlier, ended updater started): nothing was run and
// nothing removed.
inline constexpr int installer_still_running = -2;

// Runs the staged installer (patch) described by patchVersion, waits for it,
// removes patch, and then the manifest copy once patch is gone. Returns 0
// once the manifest copy was loaded into update_manifest and the installer
// was started (or could not be), -1 when the copy cannot be loaded, and
// installer_still_running when patch is in use. on_finish runs once, last,
// on every path.
int run_installer(CompletionCallback on_finish);

// Whether another process holds the file at path open without write sharing
// (a running installer holds its own file so): opening it for writing fails
// with a sharing violation. Any other failure, or success, is not "in use".
bool file_in_use(const std::string& path);

// What a pending update run may do with the staged pair.
enum class PendingInstaller {
    ready,    // patch is free and its manifest copy loads
    in_use,   // patch is held open: an installer still runs
    unusable  // the manifest copy cannot be loaded: the pair can never be installed
};
PendingInstaller check_pending_installer();

// A scanner reading patch without write sharing lets go within seconds, an
// installer that still runs does not: a test that found patch in use is
// repeated every in_use_retry_interval_ms, for at most in_use_retry_bound_ms.
inline constexpr unsigned long in_use_retry_interval_ms = 250;
inline constexpr unsigned long in_use_retry_bound_ms = 5000;

// Whether an in-use test that found patch held, waited_ms after the first
// test, is followed by another one after a pause of the interval.
[[nodiscard]] bool test_in_use_again(unsigned long waited_ms);

// check_pending_installer, repeated through pause while it finds patch in
// use and test_in_use_again allows: in_use only when patch stayed held.
PendingInstaller check_pending_installer(PauseFunction pause);

// Whether a file (not a directory) is at path, tested without opening it:
// an open without delete sharing, even for reading, would make another
// process's removal or rename of it fail meanwhile.
[[nodiscard]] bool file_present(const std::string& path);

// Removes patch and patchVersion, each made writable first (what cannot be
// removed stays).
void discard_pending_installer();
