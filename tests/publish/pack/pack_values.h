#pragma once
// The values of a small update and a first installer, for the tests of
// pack's layout and script.
#include "publish/pack/layout.h"
#include "settings_file.h"

namespace pack_test {

inline PackValues update_values(const std::string& version = "2.0") {
    PackValues values;
    values.settings = test_support::demo_config();
    values.version = version;
    values.files = {{"/src/v2/app-2.0.exe", "app-2.0.exe"}, {"/src/v2/data/x.txt", "data\\x.txt"}};
    values.exe = "app-2.0.exe";
    return values;
}

inline PackValues first_values() {
    PackValues values = update_values("1.0");
    values.first = true;
    values.updater_source = "/src/updater.exe";
    values.config_source = "/src/updater.cfg";
    values.name = "Demo App";
    values.publisher = "Example Ltd";
    return values;
}

}  // namespace pack_test
