#include "driver/installer_run.h"

#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "launch/launch.h"
#include "update/manifest.h"
#include "updater_config.h"
#include "utf8.h"
#include "utf8_files.h"

namespace {

// A file that cannot be removed stays; a later start finds it again.
void remove_file(const std::string& path) { (void)DeleteFileW(to_wide(path).c_str()); }

bool file_present(const std::string& path) {
    return GetFileAttributesW(to_wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string read_bytes(const std::string& path) {
    std::ifstream in = files::input(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out = files::output(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int run_installer(CompletionCallback on_finish) {
    const CompletionGuard guard(std::move(on_finish));

    if (load_manifest(update_manifest, updater_config.patchVersion) != 0) return -1;
    const std::string manifest_copy = read_bytes(updater_config.patchVersion);
    remove_file(updater_config.patchVersion);

    const std::string arguments = update_manifest.silent ? "/S" : "";
    (void)launch_process(updater_config.patch, arguments, false, nullptr);
    remove_file(updater_config.patch);
    // An installer that stays (held open by another program) without its
    // manifest copy would make every later start fail; with the copy put
    // back, the next start installs it again and starts the new version.
    if (file_present(updater_config.patch)) write_bytes(updater_config.patchVersion, manifest_copy);
    return 0;
}
