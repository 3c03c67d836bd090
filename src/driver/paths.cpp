#include "driver/paths.h"

#include <windows.h>

#include <cstdio>
#include <vector>

#include "utf8.h"
#include "utf8_files.h"

std::string directory_part(const std::string& path) {
    const auto slash = path.rfind('\\');
    return slash == std::string::npos ? path : path.substr(0, slash + 1);
}

std::string file_name_part(const std::string& path) {
    const auto slash = path.rfind('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string executable_path() {
    // A path that fills the buffer may have been cut: try a larger one.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length < buffer.size() || buffer.size() >= 32768)
            return without_short_names(to_utf8(std::wstring(buffer.data(), length)));
        buffer.resize(buffer.size() * 2);
    }
}

std::string without_short_names(const std::string& path) {
    // A start through an 8.3 name gives the module path in that form, which
    // would not lead to versionsDir + version + the long file name.
    const std::wstring wide = to_wide(path);
    const DWORD size = GetLongPathNameW(wide.c_str(), nullptr, 0);
    if (size == 0) return path;
    std::vector<wchar_t> buffer(size);
    const DWORD length = GetLongPathNameW(wide.c_str(), buffer.data(), size);
    if (length == 0 || length >= size) return path;
    return to_utf8(std::wstring(buffer.data(), length));
}

UpdaterLocation updater_location_of(const std::string& executable_path) {
    return {directory_part(executable_path), file_name_part(executable_path)};
}

UpdaterLocation updater_location() { return updater_location_of(executable_path()); }

std::string executable_directory() { return updater_location().directory; }

std::string executable_file_name() { return updater_location().file_name; }

std::string root_directory_argument(const std::string& executable_directory) {
    return executable_directory + "..\\..\\";
}

std::string config_path(const std::string& executable_directory) {
    return executable_directory + "updater.cfg";
}

bool file_readable(const std::string& path) {
    std::FILE* file = files::open(path, "rb");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

std::string version_executable_path(const std::string& versions_dir, const std::string& version,
                                    const std::string& executable_file_name) {
    return versions_dir + version + "\\" + executable_file_name;
}
