#include "update/config.h"
#include "update/read_json.h"

#include <sstream>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

using test_support::TempDir;

const char* const valid_settings = R"({
  "appName": "Demo App",
  "currentVersion": "current.json",
  "patchVersion": "patch.json",
  "tmpPatch": "tmp.exe",
  "patch": "patch.exe",
  "app": "app\\demo.exe",
  "versionsDir": "versions\\",
  "versionUrl": "https://updates.example.test/demo/version.json",
  "publicKey": "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n",
  "unrelated": 42
})";

class LoadConfig : public ::testing::Test {
protected:
    void SetUp() override { updater_config = UpdaterConfig{}; }

    int load(const std::string& bytes) {
        const std::string path = dir.write("updater.cfg", bytes);
        return load_config("C:\\A\\B\\bin\\..\\..\\", "C:\\A\\B\\bin\\", path);
    }

    TempDir dir;
};

TEST_F(LoadConfig, ReadsAllNineKeysWithTheirJoins) {
    ASSERT_EQ(load(valid_settings), 0);
    EXPECT_EQ(updater_config.rootDir, "C:\\A\\B\\bin\\..\\..\\");
    EXPECT_EQ(updater_config.appName, "Demo App");
    EXPECT_EQ(updater_config.currentVersion, "C:\\A\\B\\bin\\current.json");
    EXPECT_EQ(updater_config.patchVersion, "C:\\A\\B\\bin\\patch.json");
    EXPECT_EQ(updater_config.tmpPatch, "C:\\A\\B\\bin\\tmp.exe");
    EXPECT_EQ(updater_config.patch, "C:\\A\\B\\bin\\patch.exe");
    EXPECT_EQ(updater_config.app, "C:\\A\\B\\bin\\app\\demo.exe");
    EXPECT_EQ(updater_config.versionsDir, "C:\\A\\B\\bin\\..\\..\\versions\\");
    EXPECT_EQ(updater_config.versionUrl, "https://updates.example.test/demo/version.json");
    EXPECT_EQ(updater_config.publicKey,
              "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n");
}

TEST_F(LoadConfig, ByteOrderMarkIsSkipped) {
    ASSERT_EQ(load(std::string("\xEF\xBB\xBF") + valid_settings), 0);
    EXPECT_EQ(updater_config.appName, "Demo App");
}

TEST_F(LoadConfig, TextAfterTheObjectIsNotRead) {
    ASSERT_EQ(load(std::string(valid_settings) + "\n{ this is not json"), 0);
    EXPECT_EQ(updater_config.versionsDir, "C:\\A\\B\\bin\\..\\..\\versions\\");
}

TEST_F(LoadConfig, EmptyValuesAreAccepted) {
    nlohmann::json settings = nlohmann::json::parse(valid_settings);
    settings["app"] = "";
    settings["appName"] = "";
    ASSERT_EQ(load(settings.dump()), 0);
    EXPECT_EQ(updater_config.app, "C:\\A\\B\\bin\\");
    EXPECT_EQ(updater_config.appName, "");
}

TEST_F(LoadConfig, MissingPublicKeyFailsAfterStoringTheEarlierKeys) {
    nlohmann::json settings = nlohmann::json::parse(valid_settings);
    settings.erase("publicKey");
    updater_config.publicKey = "old key";
    EXPECT_EQ(load(settings.dump()), -1);
    EXPECT_EQ(updater_config.appName, "Demo App");
    EXPECT_EQ(updater_config.versionUrl, "https://updates.example.test/demo/version.json");
    EXPECT_EQ(updater_config.publicKey, "old key");
}

TEST_F(LoadConfig, MissingFileFails) {
    EXPECT_EQ(load_config("r\\", "d\\", dir.file("absent.cfg")), -1);
    EXPECT_EQ(updater_config.rootDir, "r\\");
}

// The one table of keys: each entry stores the value of its own key, with
// its join, and the nine are the file's keys in the file's order.
TEST_F(LoadConfig, SettingsTableStoresEachKeyInItsField) {
    nlohmann::ordered_json settings;
    for (const SettingKey& key : settings_keys) settings[key.name] = std::string("v-") + key.name;
    ASSERT_EQ(load_config("R\\", "E\\", dir.write("updater.cfg", settings.dump())), 0);
    std::vector<std::string> names;
    for (const SettingKey& key : settings_keys) {
        SCOPED_TRACE(key.name);
        names.push_back(key.name);
        const std::string prefix = key.join == SettingJoin::executable_directory ? "E\\"
                                   : key.join == SettingJoin::root_directory     ? "R\\"
                                                                                 : "";
        EXPECT_EQ(updater_config.*key.field, prefix + "v-" + key.name);
        EXPECT_EQ(key.join == SettingJoin::executable_directory, key.kind == SettingKind::file);
        EXPECT_EQ(key.join == SettingJoin::root_directory, key.kind == SettingKind::folder);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"appName", "currentVersion", "patchVersion", "tmpPatch",
                                        "patch", "app", "versionsDir", "versionUrl", "publicKey"}));
}

// Every row must give -1.
struct FailureCase {
    std::string name;
    std::string bytes;
};

std::string with(const char* key, const char* json_value) {
    nlohmann::json settings = nlohmann::json::parse(valid_settings);
    if (json_value == nullptr)
        settings.erase(key);
    else
        settings[key] = nlohmann::json::parse(json_value);
    return settings.dump();
}

std::vector<FailureCase> failure_cases() {
    std::vector<FailureCase> cases = {
        {"EmptyFile", ""},
        {"WhitespaceOnly", " \r\n\t "},
        {"NotJson", "appName = Demo"},
        {"TruncatedObject", std::string(valid_settings).substr(0, 60)},
        {"EmptyObject", "{}"},
        {"EmptyArray", "[]"},
        {"Null", "null"},
        {"Number", "17"},
        {"String", "\"appName\""},
        {"NonEmptyArray", "[1, 2]"},
        {"PartialByteOrderMark", std::string("\xEF\xBB") + valid_settings},
        {"ByteOrderMarkNotAtStart", std::string(" \xEF\xBB\xBF") + valid_settings},
        {"VersionUrlNumber", with("versionUrl", "3")},
    };
    const char* const keys[] = {"appName", "currentVersion", "patchVersion", "tmpPatch", "patch",
                                "app",     "versionsDir",    "versionUrl",   "publicKey"};
    const char* const wrong_values[] = {"1", "true", "null", "{}", "[\"x\"]"};
    for (const char* key : keys) {
        cases.push_back({std::string("missing ") + key, with(key, nullptr)});
        for (const char* value : wrong_values)
            cases.push_back({std::string(key) + " = " + value, with(key, value)});
    }
    return cases;
}

TEST_F(LoadConfig, EveryFailureRowGivesMinusOne) {
    for (const FailureCase& row : failure_cases()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(load(row.bytes), -1);
    }
}

// read_json empties what it had begun and never throws.
TEST(ReadJson, ParseErrorsGiveAnEmptiedValueOfTheSameKind) {
    const struct {
        const char* text;
        nlohmann::json expected;
    } rows[] = {
        {"", nullptr},
        {"{\"a\": 1, \"b\": ", nlohmann::json::object()},
        {"[1, 2, ", nlohmann::json::array()},
        {"{\"a\": 1} trailing", nlohmann::json{{"a", 1}}},
        {"tru", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        std::istringstream stream(row.text);
        EXPECT_EQ(read_json(stream), row.expected);
    }
}

}  // namespace
