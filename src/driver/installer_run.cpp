#include "driver/installer_run.h"

#include <windows.h>

#include <string>
#include <utility>

#include "launch/launch.h"
#include "unique_handle.h"
#include "update/manifest.h"
#include "updater_config.h"
#include "utf8.h"
#include "utf8_files.h"

bool file_present(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(to_wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool file_in_use(const std::string& path) {
    // Every sharing is granted, so only a holder that denies writing makes
    // the open fail with a sharing violation. The file is not changed.
    const unique_hfile file(CreateFileW(to_wide(path).c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return !file && GetLastError() == ERROR_SHARING_VIOLATION;
}

PendingInstaller check_pending_installer() {
    if (file_in_use(updater_config.patch)) return PendingInstaller::in_use;
    VersionManifest scratch;
    if (load_manifest(scratch, updater_config.patchVersion) != 0) return PendingInstaller::unusable;
    return PendingInstaller::ready;
}

bool test_in_use_again(unsigned long waited_ms) {
    return waited_ms + in_use_retry_interval_ms <= in_use_retry_bound_ms;
}

PendingInstaller check_pending_installer(PauseFunction pause) {
    for (unsigned long waited = 0;; waited += in_use_retry_interval_ms) {
        const PendingInstaller pending = check_pending_installer();
        if (pending != PendingInstaller::in_use || !test_in_use_again(waited)) return pending;
        pause(in_use_retry_interval_ms);
    }
}

// patch and patchVersion are the updater's own: files::remove_own makes a
// read-only one (left so by a user, a copy tool, a restore) writable first,
// which Windows needs before a removal. A file that cannot be removed stays;
// a later start finds it again.
void discard_pending_installer() {
    files::remove_own(updater_config.patch);
    files::remove_own(updater_config.patchVersion);
}

int run_installer(CompletionCallback on_finish) {
    const CompletionGuard guard(std::move(on_finish));

    if (load_manifest(update_manifest, updater_config.patchVersion) != 0) return -1;
    // Never beside an installer that still runs: an updater ended during an
    // interactive installation leaves it running with both files in place.
    if (file_in_use(updater_config.patch)) return installer_still_running;

    const std::string arguments = update_manifest.silent ? "/S" : "";
    (void)launch_process(updater_config.patch, arguments, false, nullptr);
    files::remove_own(updater_config.patch);
    // The copy goes only after the installer: a run ended before this point
    // leaves both files, and the next start simply installs again. An
    // installer that stays (it could not be removed) keeps its copy for the
    // same reason.
    if (!file_present(updater_config.patch)) files::remove_own(updater_config.patchVersion);
    return 0;
}
