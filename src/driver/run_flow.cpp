#include "driver/run_flow.h"

#include <windows.h>

#include <system_error>

#include "driver/arguments.h"
#include "driver/cleanup.h"
#include "driver/dll_search.h"
#include "driver/installer_run.h"
#include "driver/paths.h"
#include "driver/pause.h"
#include "driver/phase_bodies.h"
#include "driver/single_instance.h"
#include "launch/launch.h"
#include "ui/progress_window.h"
#include "update/config.h"
#include "update/manifest.h"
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
    // The window's DLLs are loaded before it exists: one that cannot be
    // loaded fails the run as a failed installation does, before anything
    // was installed.
    if (!load_deferred_dlls(window_dlls)) {
        if (!first_installation) start_application(arguments);
        return -1;
    }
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
    // Read once: the settings, the cleanup and the new version's path all
    // follow this one spelling of the updater's folder.
    const UpdaterLocation location = updater_location();

    if (load_config(root_directory_argument(location.directory), location.directory,
                    config_path(location.directory)) != 0)
        return -1;

    const std::string arguments = forwarded_arguments(argc, argv);

    const InstanceLock lock = take_instance_lock(updater_config.appName);
    if (lock.state != LockState::taken) {
        // Tested without opening patch: the lock holder may be removing or
        // renaming it right now, and an open without delete sharing would
        // make that fail.
        if (second_instance_action(lock.state, file_present(updater_config.patch)) ==
            SecondInstanceAction::start_application)
            start_application(arguments);
        return 0;
    }

    if (load_manifest(installed_manifest, updater_config.currentVersion) != 0)
        installed_manifest = VersionManifest{};
    const bool nothing_installed = installed_manifest.version.empty();

    if (!nothing_installed && pending_installer_present()) {
        // Before the window shows: a scanner reading patch lets go within
        // seconds, so a held patch is tested again for a few seconds.
        const PendingInstaller pending = check_pending_installer(system_pause);
        // An updater ended during an interactive installation left its
        // installer running: neither it nor the application starts twice.
        if (pending == PendingInstaller::in_use) return -1;
        // A pair that can never be installed goes; this start is then a
        // normal one, and its check stages afresh.
        if (pending == PendingInstaller::unusable) discard_pending_installer();
    }

    if (!nothing_installed && !pending_installer_present()) {
        start_application(arguments);
        remove_stale_versions(to_wide(location.directory), system_pause);
        // The application runs already: the start ends with 0 whatever the
        // check found, also when it could not load its DLLs.
        run_update_check();
        return 0;
    }
    return installation_run(nothing_installed, location.file_name, arguments);
}
