#include "driver/run_flow.h"

#include <windows.h>

#include <system_error>

#include "driver/cleanup.h"
#include "driver/entry.h"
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
    try {
        window.show();
        if (first_installation) {
            window.run_download_phase();
            if (!pending_installer_present()) return -1;
        }
        window.run_install_phase();
    } catch (const std::system_error&) {
        return -1;  // a worker thread could not be started
    }

    const std::string new_version_executable =
        version_executable_path(updater_config.versionsDir, update_manifest.version, file_name);
    if (!file_readable(new_version_executable)) return -1;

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
    const unique_handle instance_mutex(
        CreateMutexW(nullptr, TRUE, to_wide(instance_mutex_name(updater_config.appName)).c_str()));
    if (!is_first_instance(GetLastError())) {
        start_application(arguments);
        return 0;
    }

    if (load_manifest(installed_manifest, updater_config.currentVersion) != 0)
        installed_manifest = VersionManifest{};
    const bool nothing_installed = installed_manifest.version.empty();

    if (!nothing_installed && !pending_installer_present()) {
        start_application(arguments);
        remove_stale_versions();
        (void)check_and_stage_update(false, CompletionCallback{}, nullptr, nullptr);
        return 0;
    }
    return installation_run(nothing_installed, file_name, arguments);
}
