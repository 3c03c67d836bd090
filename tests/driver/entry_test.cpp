#include "driver/entry.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "unique_handle.h"
#include "win_process.h"

namespace {

using test_support::TempDir;

TEST(EntryText, PathParts) {
    const struct {
        const char* path;
        const char* directory;
        const char* file_name;
    } rows[] = {
        {"C:\\A\\B\\bin\\updater.exe", "C:\\A\\B\\bin\\", "updater.exe"},
        {"C:\\updater.exe", "C:\\", "updater.exe"},
        {"updater.exe", "updater.exe", "updater.exe"},
        {"C:\\dir\\", "C:\\dir\\", ""},
        {"C:/forward/slash.exe", "C:/forward/slash.exe", "C:/forward/slash.exe"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(directory_part(row.path), row.directory);
        EXPECT_EQ(file_name_part(row.path), row.file_name);
    }
}

TEST(EntryText, SettingsPathsFollowTheExecutableDirectory) {
    EXPECT_EQ(root_directory_argument("C:\\A\\B\\bin\\"), "C:\\A\\B\\bin\\..\\..\\");
    EXPECT_EQ(config_path("C:\\A\\B\\bin\\"), "C:\\A\\B\\bin\\updater.cfg");
}

TEST(EntryText, ForwardedArguments) {
    const struct {
        std::vector<const char*> argv;
        const char* joined;
    } rows[] = {
        {{"updater.exe"}, ""},
        {{"updater.exe", "a", "b"}, " a b"},
        {{"updater.exe", ""}, " "},
        {{"updater.exe", "a", "", "b"}, " a  b"},
        {{"updater.exe", "with blank", "\"q\""}, " with blank \"q\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.joined);
        EXPECT_EQ(forwarded_arguments(static_cast<int>(row.argv.size()), row.argv.data()),
                  row.joined);
    }
}

TEST(EntryText, MutexNameAndFirstInstance) {
    EXPECT_EQ(instance_mutex_name("Demo"), "Demo-B26CEB6A-780B-45D9-BE64-F431BF698D7C");
    EXPECT_EQ(instance_mutex_name(""), "-B26CEB6A-780B-45D9-BE64-F431BF698D7C");
    const struct {
        bool created;
        unsigned long error;
        bool first;
    } rows[] = {
        {true, ERROR_SUCCESS, true},
        {true, ERROR_INVALID_HANDLE, true},
        {true, ERROR_ALREADY_EXISTS, false},
        {false, ERROR_ACCESS_DENIED, false},
        // No handle means no lock, whatever the error says.
        {false, ERROR_PATH_NOT_FOUND, false},
        {false, ERROR_INVALID_HANDLE, false},
        {false, ERROR_SUCCESS, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.created) + " " + std::to_string(row.error));
        EXPECT_EQ(is_first_instance(row.created, row.error), row.first);
    }
}

TEST(EntryText, ExecutableDirectoryEndsInABackslash) {
    const std::string directory = executable_directory();
    ASSERT_FALSE(directory.empty());
    EXPECT_EQ(directory.back(), '\\');
    EXPECT_EQ(directory + executable_file_name(), executable_path());
    EXPECT_NE(executable_file_name().find("entry_test"), std::string::npos);
}

// A mutex already held by another process, or created first by this test,
// makes the next creation report that it exists.
TEST(SingleInstance, ExistingMutexMeansSecondInstance) {
    const std::string name =
        instance_mutex_name("entry-test-" + std::to_string(GetCurrentProcessId()));
    unique_handle first(CreateMutexA(nullptr, TRUE, name.c_str()));
    ASSERT_TRUE(is_first_instance(static_cast<bool>(first), GetLastError()));

    unique_handle second(CreateMutexA(nullptr, TRUE, name.c_str()));
    EXPECT_FALSE(is_first_instance(static_cast<bool>(second), GetLastError()));
}

// A name in a namespace that does not exist gives no handle: no lock.
TEST(SingleInstance, NameThatCannotBeCreatedMeansSecondInstance) {
    const std::string name = instance_mutex_name("no-such-namespace\\entry-test");
    unique_handle mutex(CreateMutexA(nullptr, TRUE, name.c_str()));
    const DWORD error = GetLastError();
    EXPECT_FALSE(mutex);
    EXPECT_FALSE(is_first_instance(static_cast<bool>(mutex), error));
}

class UpdaterProcess : public ::testing::Test {
protected:
    void SetUp() override {
        bin = dir.prefix() + "bin\\";
        ASSERT_TRUE(CreateDirectoryA(bin.c_str(), nullptr));
        ASSERT_TRUE(
            CopyFileA(test_support::updater_exe().c_str(), (bin + "updater.exe").c_str(), FALSE));
    }
    void write_settings(const std::string& app_name) {
        dir.write("bin\\updater.cfg", R"({"appName": ")" + app_name + R"(",
          "currentVersion": "current.json", "patchVersion": "patch.json",
          "tmpPatch": "tmp.exe", "patch": "patch.exe", "app": "app.exe",
          "versionsDir": "versions\\", "versionUrl": "http://127.0.0.1:9/v.json",
          "publicKey": ""})");
    }
    TempDir dir;
    std::string bin;
};

TEST_F(UpdaterProcess, WithoutSettingsExitsWithMinusOne) {
    const auto result = test_support::run_process(bin + "updater.exe", "");
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exit_code, 0xFFFFFFFFu);
}

TEST_F(UpdaterProcess, WithMalformedSettingsExitsWithMinusOne) {
    dir.write("bin\\updater.cfg", "{\"appName\": 3}");
    const auto result = test_support::run_process(bin + "updater.exe", "");
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exit_code, 0xFFFFFFFFu);
}

TEST_F(UpdaterProcess, SecondInstanceExitsWithZero) {
    const std::string app_name = "entry-second-" + std::to_string(GetCurrentProcessId());
    write_settings(app_name);
    unique_handle held(CreateMutexA(nullptr, TRUE, instance_mutex_name(app_name).c_str()));
    ASSERT_TRUE(held);
    const auto result = test_support::run_process(bin + "updater.exe", "a b");
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exit_code, 0u);
}

}  // namespace
