// The launcher starting real child processes (the probe). Under Wine the
// child runs with the parent's token and integrity labels are not observable;
// what is checked here is what the child itself sees.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>

#include "launch/launch.h"
#include "probe_files.h"
#include "temp_dir.h"
#include "utf8.h"

namespace {

using test_support::Probe;
using test_support::TempDir;

class LaunchChild : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test_support::install_probe(dir.file("child.exe"), probe));
    }

    TempDir dir;
    Probe probe;
};

struct ChildCase {
    const char* name;
    const char* arguments;
    bool low_integrity;
};

void PrintTo(const ChildCase& c, std::ostream* out) { *out << c.name; }

class LaunchChildCommandLine : public LaunchChild,
                               public ::testing::WithParamInterface<ChildCase> {};

TEST_P(LaunchChildCommandLine, ChildSeesTheQuotedPathAndTheArgumentsUnchanged) {
    const ChildCase& c = GetParam();
    const wchar_t* sid = c.low_integrity ? low_integrity_sid : nullptr;
    EXPECT_EQ(launch_process(probe.exe, c.arguments, false, sid), 0);
    const std::vector<std::string> expected{"\"" + probe.exe + "\" " + c.arguments};
    EXPECT_EQ(probe.starts(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchChildCommandLine,
    ::testing::Values(ChildCase{"Silent", "/S", false}, ChildCase{"Empty", "", false},
                      ChildCase{"LeadingBlank", " a  \"b c\" d", false},
                      ChildCase{"LowSilent", "/S", true}, ChildCase{"LowEmpty", "", true},
                      ChildCase{"LowForwarded", " x y", true}),
    [](const ::testing::TestParamInfo<ChildCase>& info) { return std::string(info.param.name); });

TEST_F(LaunchChild, PathWithBlanksStaysOneToken) {
    ASSERT_TRUE(CreateDirectoryA(dir.file("with blanks").c_str(), nullptr));
    Probe spaced;
    ASSERT_TRUE(test_support::install_probe(dir.file("with blanks\\my child.exe"), spaced));
    EXPECT_EQ(launch_process(spaced.exe, " a", false, low_integrity_sid), 0);
    const std::vector<std::string> expected{"\"" + spaced.exe + "\"  a"};
    EXPECT_EQ(spaced.starts(), expected);
}

// A folder and arguments that the ANSI code page cannot spell reach the child
// whole: the launcher takes UTF-8 and calls the wide functions.
TEST_F(LaunchChild, NonAsciiPathAndArgumentsReachTheChild) {
    const std::string folder = dir.file("\xE7\x94\xA8\xE6\x88\xB7 caf\xC3\xA9");
    ASSERT_TRUE(CreateDirectoryW(to_wide(folder).c_str(), nullptr));
    Probe child;
    child.exe = folder + "\\child.exe";
    child.base = folder + "\\child";
    ASSERT_TRUE(
        CopyFileW(to_wide(test_support::probe_exe()).c_str(), to_wide(child.exe).c_str(), FALSE));
    const std::string arguments = " \xE4\xB8\xAD \xC3\xA9t\xC3\xA9";
    EXPECT_EQ(launch_process(child.exe, arguments, false, low_integrity_sid), 0);
    std::ifstream log(to_wide(child.base + ".log").c_str(), std::ios::binary);
    const std::string logged((std::istreambuf_iterator<char>(log)),
                             std::istreambuf_iterator<char>());
    EXPECT_EQ(logged, "\"" + child.exe + "\" " + arguments + "\r\n");
}

struct ExitCase {
    const char* file_content;
    int expected;
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.file_content; }

class LaunchChildExitCode : public LaunchChild, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(LaunchChildExitCode, WaitingReturnsTheChildsExitCode) {
    test_support::write_text(probe.exit_code_file(), GetParam().file_content);
    EXPECT_EQ(launch_process(probe.exe, "", false, nullptr), GetParam().expected);
    EXPECT_EQ(launch_process(probe.exe, "", false, low_integrity_sid), GetParam().expected);
    EXPECT_EQ(probe.starts().size(), 2u);
}

// 0xFFFFFFFF is indistinguishable from a failure to start.
INSTANTIATE_TEST_SUITE_P(Codes, LaunchChildExitCode,
                         ::testing::Values(ExitCase{"0", 0}, ExitCase{"3", 3},
                                           ExitCase{"0xFFFFFFFF", -1}));

TEST_F(LaunchChild, NoWaitReturnsAtOnceWhileTheChildRuns) {
    test_support::write_text(probe.hold_file(), "");
    EXPECT_EQ(launch_process(probe.exe, " x", true, low_integrity_sid), -1);
    // The child cannot have ended: it waits for the hold file, still here.
    EXPECT_TRUE(test_support::file_exists(probe.hold_file()));
    EXPECT_TRUE(test_support::wait_for_starts(probe, 1));
    DeleteFileA(probe.hold_file().c_str());
}

TEST_F(LaunchChild, WaitingReturnsOnlyAfterTheChildHasEnded) {
    test_support::write_text(probe.exit_code_file(), "5");
    test_support::write_text(probe.hold_file(), "");
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        // Once the child has started, let it end.
        (void)test_support::wait_for_starts(probe, 1);
        released = true;
        DeleteFileA(probe.hold_file().c_str());
    });
    const int result = launch_process(probe.exe, "", false, nullptr);
    const bool released_before_return = released;
    releaser.join();
    EXPECT_EQ(result, 5);
    EXPECT_TRUE(released_before_return);
}

TEST_F(LaunchChild, MissingExecutableStartsNothing) {
    EXPECT_EQ(launch_process(dir.file("missing.exe"), "/S", false, nullptr), -1);
    EXPECT_EQ(launch_process(dir.file("missing.exe"), "", true, low_integrity_sid), -1);
    EXPECT_TRUE(probe.starts().empty());
}

TEST_F(LaunchChild, InvalidSidStartsNothing) {
    EXPECT_EQ(launch_process(probe.exe, "", false, L"S-1-16-bogus"), -1);
    EXPECT_EQ(launch_process(probe.exe, "", true, L"not a sid"), -1);
    EXPECT_TRUE(probe.starts().empty());
}

}  // namespace
