#include "update/config.h"

#include <fstream>

#include "utf8_files.h"

UpdaterConfig updater_config;

nlohmann::json read_json(std::istream& stream) {
    nlohmann::json value;
    try {
        stream >> value;
    } catch (const nlohmann::json::exception&) {
        // Keep the kind of value the parser had begun, without its contents.
        value = nlohmann::json(value.type());
    }
    return value;
}

namespace {

enum class Join { none, executable_directory, root_directory };

struct ConfigKey {
    const char* name;
    std::string UpdaterConfig::*field;
    Join join;
};

// In the order in which they are read and stored.
constexpr ConfigKey config_keys[] = {
    {"appName", &UpdaterConfig::appName, Join::none},
    {"currentVersion", &UpdaterConfig::currentVersion, Join::executable_directory},
    {"patchVersion", &UpdaterConfig::patchVersion, Join::executable_directory},
    {"tmpPatch", &UpdaterConfig::tmpPatch, Join::executable_directory},
    {"patch", &UpdaterConfig::patch, Join::executable_directory},
    {"app", &UpdaterConfig::app, Join::executable_directory},
    {"versionsDir", &UpdaterConfig::versionsDir, Join::root_directory},
    {"versionUrl", &UpdaterConfig::versionUrl, Join::none},
    {"publicKey", &UpdaterConfig::publicKey, Join::none},
};

}  // namespace

int load_config(std::string rootDir, std::string executable_directory, std::string config_path) {
    updater_config.rootDir = rootDir;

    std::ifstream file = files::input(config_path);  // text mode; a missing file reads as empty
    const nlohmann::json settings = read_json(file);
    file.close();

    if (settings.empty() || !settings.is_object()) return -1;

    for (const ConfigKey& key : config_keys) {
        const auto found = settings.find(key.name);
        if (found == settings.end() || !found->is_string()) return -1;
        const std::string& value = found->get_ref<const std::string&>();
        switch (key.join) {
            case Join::none:
                updater_config.*key.field = value;
                break;
            case Join::executable_directory:
                updater_config.*key.field = executable_directory + value;
                break;
            case Join::root_directory:
                updater_config.*key.field = rootDir + value;
                break;
        }
    }
    return 0;
}
