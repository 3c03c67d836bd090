#pragma once

// The one builder of updater.cfg for the tests: the nine keys with the values
// most tests use, and the keys a test changes. A key the updater gains is a
// row here, not an edit of every test.

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "updater_config.h"

namespace test_support {

// The JSON string literal of text (quotes included).
inline std::string json_literal(const std::string& text) {
    std::string literal = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            literal += '\\';
            literal += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            literal += escaped;
        } else {
            literal += c;
        }
    }
    return literal + "\"";
}

// The settings file's text: every key in the updater's order, with changed's
// values where it names the key. A changed key that is none of the nine is
// added at the end (for a test of an unknown key).
inline std::string settings_document(const std::map<std::string, std::string>& changed = {}) {
    const std::vector<std::pair<std::string, std::string>> defaults = {
        {"appName", "Sample"},
        {"currentVersion", "current.json"},
        {"patchVersion", "patch.json"},
        {"tmpPatch", "tmp.exe"},
        {"patch", "patch.exe"},
        {"app", "app.exe"},
        {"versionsDir", "versions\\"},
        {"versionUrl", "https://example.test/version.json"},
        {"publicKey", ""},
    };
    std::string text = "{";
    std::map<std::string, std::string> rest = changed;
    for (const auto& [key, value] : defaults) {
        const auto found = rest.find(key);
        text += (text.size() > 1 ? ", " : "") + json_literal(key) + ": " +
                json_literal(found == rest.end() ? value : found->second);
        if (found != rest.end()) rest.erase(found);
    }
    for (const auto& [key, value] : rest) text += ", " + json_literal(key) + ": " + json_literal(value);
    return text + "}\n";
}

// Settings as a value, for the tests of code that takes them: the Demo
// application's names, versionUrl and publicKey empty.
inline UpdaterConfig demo_config() {
    UpdaterConfig settings;
    settings.appName = "Demo";
    settings.currentVersion = "current.json";
    settings.patchVersion = "patch.json";
    settings.tmpPatch = "tmp.exe";
    settings.patch = "patch.exe";
    settings.app = "demo.exe";
    settings.versionsDir = "versions\\";
    return settings;
}

}  // namespace test_support
