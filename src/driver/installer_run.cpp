#include "driver/installer_run.h"

#include <windows.h>

#include <string>
#include <utility>

#include "launch/launch.h"
#include "update/manifest.h"
#include "updater_config.h"

namespace {

// A file that cannot be removed stays; a later start finds it again.
void remove_file(const std::string& path) { (void)DeleteFileA(path.c_str()); }

}  // namespace

int run_installer(CompletionCallback on_finish) {
    const CompletionGuard guard(std::move(on_finish));

    if (load_manifest(update_manifest, updater_config.patchVersion) != 0) return -1;
    remove_file(updater_config.patchVersion);

    const std::string arguments = update_manifest.silent ? "/S" : "";
    (void)launch_process(updater_config.patch, arguments, false, nullptr);
    remove_file(updater_config.patch);
    return 0;
}
