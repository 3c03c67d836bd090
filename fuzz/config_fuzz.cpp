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
#include "update/read_json.h"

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

// A record unlike any load's result, to see which fields a load stored.
UpdaterConfig used_record() {
    UpdaterConfig config;
    for (std::string* field : {&config.rootDir, &config.appName, &config.currentVersion,
                               &config.patchVersion, &config.tmpPatch, &config.patch, &config.app,
                               &config.versionsDir, &config.versionUrl, &config.publicKey})
        *field = "\x01old";
    return config;
}

// Loads the bytes into a copy of start, left in updater_config.
int load(const std::string& bytes, const UpdaterConfig& start = UpdaterConfig{}) {
    {
        std::ofstream file(config_path, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        FUZZ_CHECK(file.good());
    }
    updater_config = start;
    return load_config(root_directory, executable_directory, config_path);
}

// The settings keys in reading order, with what each value is joined to.
struct Key {
    const char* name;
    std::string UpdaterConfig::*field;
    const std::string* directory;  // null: stored as it is
};
const Key keys[] = {
    {"appName", &UpdaterConfig::appName, nullptr},
    {"currentVersion", &UpdaterConfig::currentVersion, &executable_directory},
    {"patchVersion", &UpdaterConfig::patchVersion, &executable_directory},
    {"tmpPatch", &UpdaterConfig::tmpPatch, &executable_directory},
    {"patch", &UpdaterConfig::patch, &executable_directory},
    {"app", &UpdaterConfig::app, &executable_directory},
    {"versionsDir", &UpdaterConfig::versionsDir, &root_directory},
    {"versionUrl", &UpdaterConfig::versionUrl, nullptr},
    {"publicKey", &UpdaterConfig::publicKey, nullptr},
};

// Keys are stored in order up to the first one missing or not a string;
// from there on the fields keep what they held. Returns whether all nine
// were stored.
bool check_stored_in_order(const nlohmann::json& document, const UpdaterConfig& before) {
    bool stored = document.is_object() && !document.empty();
    for (const Key& key : keys) {
        const auto found = stored ? document.find(key.name) : document.end();
        stored = stored && found != document.end() && found->is_string();
        if (stored) {
            const std::string& value = found->get_ref<const std::string&>();
            FUZZ_CHECK(updater_config.*key.field ==
                       (key.directory != nullptr ? *key.directory + value : value));
        } else {
            FUZZ_CHECK(updater_config.*key.field == before.*key.field);
        }
    }
    return stored;
}

// What a failed parse may hand back: a value of its kind without contents.
bool is_emptied(const nlohmann::json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>().empty();
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number()) return value == 0;
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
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

    const UpdaterConfig before = used_record();
    const int result = load(bytes, before);
    FUZZ_CHECK(result == 0 || result == -1);
    FUZZ_CHECK(updater_config.rootDir == root_directory);
    FUZZ_CHECK(check_stored_in_order(value, before) == (result == 0));
    if (result != 0) return 0;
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
