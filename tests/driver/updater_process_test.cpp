// The real updater.exe started as a child process: the exit codes of starts
// that end before any update work.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/single_instance.h"
#include "settings_file.h"
#include "temp_dir.h"
#include "unique_handle.h"
#include "win_process.h"

namespace {

using test_support::TempDir;

class UpdaterProcess : public ::testing::Test {
protected:
    void SetUp() override {
        bin = dir.prefix() + "bin\\";
        ASSERT_TRUE(CreateDirectoryA(bin.c_str(), nullptr));
        ASSERT_TRUE(
            CopyFileA(test_support::updater_exe().c_str(), (bin + "updater.exe").c_str(), FALSE));
    }
    void write_settings(const std::string& app_name) {
        dir.write("bin\\updater.cfg",
                  test_support::settings_document(
                      {{"appName", app_name}, {"versionUrl", "http://127.0.0.1:9/v.json"}}));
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
    const std::string app_name = "updater-process-second-" + std::to_string(GetCurrentProcessId());
    write_settings(app_name);
    unique_handle held(CreateMutexA(nullptr, TRUE, instance_mutex_name(app_name).c_str()));
    ASSERT_TRUE(held);
    const auto result = test_support::run_process(bin + "updater.exe", "a b");
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exit_code, 0u);
}

}  // namespace
