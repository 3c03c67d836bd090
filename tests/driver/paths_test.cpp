// Where the running updater lies and the paths a start derives from it.

#include "driver/paths.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"
#include "unique_handle.h"
#include "utf8.h"

namespace {

using test_support::TempDir;

TEST(Paths, PathParts) {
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

TEST(Paths, SettingsPathsFollowTheExecutableDirectory) {
    EXPECT_EQ(root_directory_argument("C:\\A\\B\\bin\\"), "C:\\A\\B\\bin\\..\\..\\");
    EXPECT_EQ(config_path("C:\\A\\B\\bin\\"), "C:\\A\\B\\bin\\updater.cfg");
}

TEST(Paths, UpdaterLocationSplitsOnePath) {
    const UpdaterLocation location = updater_location_of("C:\\A\\B\\bin\\updater.exe");
    EXPECT_EQ(location.directory, "C:\\A\\B\\bin\\");
    EXPECT_EQ(location.file_name, "updater.exe");
}

TEST(Paths, ExecutableDirectoryEndsInABackslash) {
    const std::string directory = executable_directory();
    ASSERT_FALSE(directory.empty());
    EXPECT_EQ(directory.back(), '\\');
    EXPECT_EQ(directory + executable_file_name(), executable_path());
    EXPECT_NE(executable_file_name().find("driver_test"), std::string::npos);
    const UpdaterLocation location = updater_location();
    EXPECT_EQ(location.directory, directory);
    EXPECT_EQ(location.file_name, executable_file_name());
}

// An 8.3 form of a path has its short names spelt out; a path that does not
// exist stays as it is.
TEST(Paths, ShortNamesAreSpeltOut) {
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
    EXPECT_EQ(without_short_names(short_path), long_file);
    EXPECT_EQ(without_short_names(long_file), long_file);
    EXPECT_EQ(without_short_names(dir.prefix() + "absent\\x.exe"), dir.prefix() + "absent\\x.exe");
    (void)DeleteFileW(to_wide(long_file).c_str());
    (void)RemoveDirectoryW(to_wide(long_dir).c_str());
}

}  // namespace
