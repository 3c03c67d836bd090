#include "driver/entry.h"

#include <windows.h>

#include <cstdio>

std::string directory_part(const std::string& path) {
    const auto slash = path.rfind('\\');
    return slash == std::string::npos ? path : path.substr(0, slash + 1);
}

std::string file_name_part(const std::string& path) {
    const auto slash = path.rfind('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string executable_path() {
    char buffer[1024];
    const DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    return std::string(buffer, length);
}

std::string executable_directory() { return directory_part(executable_path()); }

std::string executable_file_name() { return file_name_part(executable_path()); }

std::string forwarded_arguments(int argc, const char* const* argv) {
    std::string joined;
    for (int i = 1; i < argc; ++i) {
        joined += ' ';
        joined += argv[i];
    }
    return joined;
}

std::string instance_mutex_name(const std::string& appName) {
    return appName + "-B26CEB6A-780B-45D9-BE64-F431BF698D7C";
}

bool is_first_instance(bool mutex_created, unsigned long last_error) {
    return mutex_created && last_error != ERROR_ALREADY_EXISTS && last_error != ERROR_ACCESS_DENIED;
}

std::string root_directory_argument(const std::string& executable_directory) {
    return executable_directory + "..\\..\\";
}

std::string config_path(const std::string& executable_directory) {
    return executable_directory + "updater.cfg";
}

bool file_readable(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

std::string version_executable_path(const std::string& versions_dir, const std::string& version,
                                    const std::string& executable_file_name) {
    return versions_dir + version + "\\" + executable_file_name;
}
