#include "driver/arguments.h"
#include "driver/paths.h"
#include "driver/single_instance.h"

#include <windows.h>
//
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"
#include "unique_handle.h"
#include "utf8.h"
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
        {{"updater.exe", ""}, " \"\""},
        {{"updater.exe", "a", "", "b"}, " a \"\" b"},
        {{"updater.exe", "with blank", "\"q\""}, " \"with blank\" \"\\\"q\\\"\""},
        {{"updater.exe", "--open", "doc.txt"}, " --open doc.txt"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.joined);
        EXPECT_EQ(forwarded_arguments(static_cast<int>(row.argv.size()), row.argv.data()),
                  row.joined);
    }
}

TEST(EntryText, QuotedArgument) {
    const struct {
        const char* argument;
        const char* written;
    } rows[] = {
        // Appended as they are: nothing that a parser would split or drop.
        {"a", "a"},
        {"/S", "/S"},
        {"C:\\dir\\", "C:\\dir\\"},
        {"\\", "\\"},
        {"a\\\\b", "a\\\\b"},
        {"caf\xC3\xA9-\xE4\xB8\xAD", "caf\xC3\xA9-\xE4\xB8\xAD"},
        // Quoted.
        {"", "\"\""},
        {"with blank", "\"with blank\""},
        {"tab\there", "\"tab\there\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"vertical\vtab", "\"vertical\vtab\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"\"", "\"\\\"\""},
        // Backslashes before a quote, and before the closing quote, double.
        {"C:\\My Files\\", "\"C:\\My Files\\\\\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"a\\\\\" c", "\"a\\\\\\\\\\\" c\""},
        {"a\\b c", "\"a\\b c\""},
        {"\\\\server\\my share", "\"\\\\server\\my share\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.argument);
        EXPECT_EQ(quoted_argument(row.argument), row.written);
    }
}

// The system's own parser gives back exactly the arguments that were joined.
TEST(EntryText, ForwardedArgumentsRoundTripThroughCommandLineToArgvW) {
    const std::vector<std::vector<const char*>> vectors{
        {"updater.exe"},
        {"updater.exe", "C:\\My Files\\doc.txt"},
        {"updater.exe", "say \"hi\"", "", "\t", " "},
        {"updater.exe", "line\nbreak", "\n", "vertical\vtab", "\v"},
        {"updater.exe", "trailing\\", "trailing blank\\", "\\\\", "\\\\ \\\\"},
        {"updater.exe", "a\\\\\"b", "\"\"", "\\\"", "x\"y z"},
        {"updater.exe", "\xE7\x94\xA8\xE6\x88\xB7 caf\xC3\xA9", "\xC3\xA9"},
    };
    for (const auto& argv : vectors) {
        const std::string line =
            "\"C:\\x\\app.exe\"" + forwarded_arguments(static_cast<int>(argv.size()), argv.data());
        SCOPED_TRACE(line);
        int count = 0;
        LPWSTR* parsed = CommandLineToArgvW(to_wide(line).c_str(), &count);
        ASSERT_NE(parsed, nullptr);
        std::vector<std::string> back;
        for (int i = 1; i < count; ++i) back.push_back(to_utf8(parsed[i]));
        LocalFree(parsed);
        const std::vector<std::string> expected(argv.begin() + 1, argv.end());
        EXPECT_EQ(back, expected);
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

// A start that did not take the lock starts the application unless another
// updater holds the lock while a package is pending (it installs it, or has
// just staged it).
TEST(EntryText, SecondInstanceStartsNothingOnlyBesideAHolderWithAPendingInstaller) {
    const struct {
        LockState lock;
        bool pending_installer_present;
        SecondInstanceAction action;
    } rows[] = {
        {LockState::held_by_another, false, SecondInstanceAction::start_application},
        {LockState::held_by_another, true, SecondInstanceAction::start_nothing},
        // No lock at all: nobody installs, the application starts.
        {LockState::unavailable, false, SecondInstanceAction::start_application},
        {LockState::unavailable, true, SecondInstanceAction::start_application},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(static_cast<int>(row.lock)) + " " +
                     std::to_string(row.pending_installer_present));
        EXPECT_EQ(second_instance_action(row.lock, row.pending_installer_present), row.action);
    }
}

TEST(EntryText, LockState) {
    const struct {
        bool created;
        unsigned long error;
        LockState state;
    } rows[] = {
        {true, ERROR_SUCCESS, LockState::taken},
        {true, ERROR_ALREADY_EXISTS, LockState::held_by_another},
        {false, ERROR_ACCESS_DENIED, LockState::held_by_another},
        {false, ERROR_PATH_NOT_FOUND, LockState::unavailable},
        {false, ERROR_SUCCESS, LockState::unavailable},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.created) + " " + std::to_string(row.error));
        EXPECT_EQ(lock_state(row.created, row.error), row.state);
    }
}

TEST(EntryText, UpdaterLocationSplitsOnePath) {
    const UpdaterLocation location = updater_location_of("C:\\A\\B\\bin\\updater.exe");
    EXPECT_EQ(location.directory, "C:\\A\\B\\bin\\");
    EXPECT_EQ(location.file_name, "updater.exe");
}

TEST(EntryText, ExecutableDirectoryEndsInABackslash) {
    const std::string directory = executable_directory();
    ASSERT_FALSE(directory.empty());
    EXPECT_EQ(directory.back(), '\\');
    EXPECT_EQ(directory + executable_file_name(), executable_path());
    EXPECT_NE(executable_file_name().find("entry_test"), std::string::npos);
    const UpdaterLocation location = updater_location();
    EXPECT_EQ(location.directory, directory);
    EXPECT_EQ(location.file_name, executable_file_name());
}

// An 8.3 form of a path resolves to its long form; a path that does not
// exist stays as it is.
TEST(EntryPath, LongPathSpellsOutShortNames) {
    TempDir dir;
    const std::string long_dir =
        dir.prefix() + "Long Directory \xE7\x94\xA8\xE6\x88\xB7 caf\xC3\xA9";
    ASSERT_TRUE(CreateDirectoryW(to_wide(long_dir).c_str(), nullptr));
    const std::string long_file = long_dir + "\\updater-with-a-long-name.exe";
    {
        unique_hfile file(CreateFileW(to_wide(long_file).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(file);
    }
    wchar_t short_form[MAX_PATH];
    const DWORD length = GetShortPathNameW(to_wide(long_file).c_str(), short_form, MAX_PATH);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
    const std::string short_path = to_utf8(short_form);
    ASSERT_NE(short_path, long_file) << "no short names here";
    EXPECT_EQ(long_path(short_path), long_file);
    EXPECT_EQ(long_path(long_file), long_file);
    EXPECT_EQ(long_path(dir.prefix() + "absent\\x.exe"), dir.prefix() + "absent\\x.exe");
    (void)DeleteFileW(to_wide(long_file).c_str());
    (void)RemoveDirectoryW(to_wide(long_dir).c_str());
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
