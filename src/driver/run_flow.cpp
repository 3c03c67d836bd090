#include "driver/run_flow.h"

#include <windows.h>

#include <system_error>

#include "driver/cleanup.h"
#include "driver/entry.h"
#include "driver/installer_run.h"
#include "driver/phase_bodies.h"
#include "launch/launch.h"
#include "ui/progress_window.h"
#include "unique_handle.h"
#include "update/config.h"
#include "update/manifest.h"
#include "update/update_check.h"
#include "utf8.h"

namespace {

bool pending_installer_present() { return file_readable(updater_config.patch); }

// Starts the application as every run but the installation runs does.
void start_application(const std::string& arguments) {
    (void)launch_process(updater_config.app, arguments, true, low_integrity_sid);
}

// The two runs under the progress window. The window lives only in this
// function, so it is destroyed before the caller closes the mutex handle.
int installation_run(bool first_installation, const std::string& file_name,
                     const std::string& arguments) {
    ProgressWindow window;
    int installer_result = -1;
    try {
        window.show();
        if (first_installation) {
            window.run_download_phase(download_body(window.bar_handle));
            if (!pending_installer_present()) return -1;
        }
        window.run_install_phase(install_body(installer_result));
    } catch (const std::system_error&) {
        // A worker thread could not be started: nothing was installed.
        if (!first_installation) start_application(arguments);
        return -1;
    }
    // An installer of an earlier run still runs: nothing may start beside it.
    if (installer_result == installer_still_running) return -1;

    const std::string new_version_executable =
        version_executable_path(updater_config.versionsDir, update_manifest.version, file_name);
    if (!file_readable(new_version_executable)) {
        // The installation failed (cancelled, failed, or another version):
        // the application is still started as a normal start does.
        if (!first_installation) start_application(arguments);
        return -1;
    }

    if (first_installation) {
        window.set_complete();
        window.run_message_loop();  // until "OK" is clicked
    } else {
        (void)launch_process(new_version_executable, arguments, true, nullptr);
    }
    return 0;
}

}  // namespace

int run_updater(int argc, const char* const* argv) {
    const std::string directory = executable_directory();
    const std::string file_name = executable_file_name();

    if (load_config(root_directory_argument(directory), directory, config_path(directory)) != 0)
        return -1;

    const std::string arguments = forwarded_arguments(argc, argv);

    // Owned from its creation and never released explicitly: closing the
    // handle when the run ends is what frees the name for the next updater.
    // The error is read right after the call: nothing (not even freeing the
    // name) may come in between.
    const std::wstring mutex_name = to_wide(instance_mutex_name(updater_config.appName));
    const unique_handle instance_mutex(CreateMutexW(nullptr, TRUE, mutex_name.c_str()));
    const DWORD mutex_error = GetLastError();
    if (!is_first_instance(static_cast<bool>(instance_mutex), mutex_error)) {
        start_application(arguments);
        return 0;
    }

    if (load_manifest(installed_manifest, updater_config.currentVersion) != 0)
        installed_manifest = VersionManifest{};
    const bool nothing_installed = installed_manifest.version.empty();

    if (!nothing_installed && pending_installer_present()) {
        const PendingInstaller pending = check_pending_installer();
        // An updater ended during an interactive installation left its
        // installer running: neither it nor the application starts twice.
        if (pending == PendingInstaller::in_use) return -1;
        // A pair that can never be installed goes; this start is then a
        // normal one, and its check stages afresh.
        if (pending == PendingInstaller::unusable) discard_pending_installer();
    }

    if (!nothing_installed && !pending_installer_present()) {
        start_application(arguments);
        remove_stale_versions();
        (void)check_and_stage_update(false, CompletionCallback{}, nullptr, nullptr);
        return 0;
    }
    return installation_run(nothing_installed, file_name, arguments);
}
