// Bytes as an updater.cfg: read_json on a stream, load_config on a file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz_check.h"
#include "json_sax.h"
#include "update/config.h"

namespace {

const std::string root_directory = "C:\\A\\B\\bin\\..\\..\\";
const std::string executable_directory = "C:\\A\\B\\bin\\";

// One file for the whole run, rewritten for every input.
std::string config_path;

void remove_config_file() { unlink(config_path.c_str()); }

bool same(const UpdaterConfig& a, const UpdaterConfig& b) {
    return a.rootDir == b.rootDir && a.appName == b.appName &&
           a.currentVersion == b.currentVersion && a.patchVersion == b.patchVersion &&
           a.tmpPatch == b.tmpPatch && a.patch == b.patch && a.app == b.app &&
           a.versionsDir == b.versionsDir && a.versionUrl == b.versionUrl &&
           a.publicKey == b.publicKey;
}

// Loads the bytes into a fresh record, left in updater_config.
int load(const std::string& bytes) {
    {
        std::ofstream file(config_path, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        FUZZ_CHECK(file.good());
    }
    updater_config = UpdaterConfig{};
    return load_config(root_directory, executable_directory, config_path);
}

// What a failed parse may hand back: a value of its kind without contents.
bool is_emptied(const nlohmann::json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>().empty();
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number()) return value == 0;
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

std::string joined(const std::string& directory, const nlohmann::json& value) {
    return directory + value.get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr) dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(dir) + "/updater-cfg-XXXXXX";
    const int fd = mkstemp(pattern.data());
    FUZZ_CHECK(fd >= 0);
    close(fd);
    config_path = pattern;
    std::atexit(remove_config_file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // read_json never throws; a failed parse gives an emptied value, never
    // the parser's "discarded" marker, which would not count as empty.
    std::istringstream stream(bytes);
    const nlohmann::json value = read_json(stream);
    FUZZ_CHECK(!value.is_discarded());
    if (!begins_with_json_value(bytes)) FUZZ_CHECK(is_emptied(value));

    const int result = load(bytes);
    FUZZ_CHECK(result == 0 || result == -1);
    FUZZ_CHECK(updater_config.rootDir == root_directory);
    if (result != 0) return 0;

    // A loaded file is an object holding the nine strings, joined as stored.
    FUZZ_CHECK(value.is_object());
    FUZZ_CHECK(updater_config.appName == value.at("appName").get<std::string>());
    FUZZ_CHECK(updater_config.currentVersion ==
               joined(executable_directory, value.at("currentVersion")));
    FUZZ_CHECK(updater_config.app == joined(executable_directory, value.at("app")));
    FUZZ_CHECK(updater_config.versionsDir == joined(root_directory, value.at("versionsDir")));
    FUZZ_CHECK(updater_config.publicKey == value.at("publicKey").get<std::string>());
    const UpdaterConfig loaded = updater_config;

    // Text after the first complete value is never read.
    FUZZ_CHECK(load(bytes + "\n{ \"appName\": 1, ]} \xEF\xBB\xBF \x80") == 0);
    FUZZ_CHECK(same(updater_config, loaded));

    // A byte-order mark in front loads the same, unless the file had one.
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") != 0) {
        FUZZ_CHECK(load("\xEF\xBB\xBF" + bytes) == 0);
        FUZZ_CHECK(same(updater_config, loaded));
    }
    return 0;
}
