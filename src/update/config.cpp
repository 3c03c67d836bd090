#include "update/config.h"

#include <fstream>

#include "update/read_json.h"
#include "utf8_files.h"

UpdaterConfig updater_config;

int load_config(std::string rootDir, std::string executable_directory, std::string config_path) {
    updater_config.rootDir = rootDir;

    std::ifstream file = files::input(config_path);  // text mode; a missing file reads as empty
    const nlohmann::json settings = read_json(file);
    file.close();

    if (settings.empty() || !settings.is_object()) return -1;

    for (const SettingKey& key : settings_keys) {
        const auto found = settings.find(key.name);
        if (found == settings.end() || !found->is_string()) return -1;
        const std::string& value = found->get_ref<const std::string&>();
        switch (key.join) {
            case SettingJoin::none:
                updater_config.*key.field = value;
                break;
            case SettingJoin::executable_directory:
                updater_config.*key.field = executable_directory + value;
                break;
            case SettingJoin::root_directory:
                updater_config.*key.field = rootDir + value;
                break;
        }
    }
    return 0;
}
