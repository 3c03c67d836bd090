// Running programs from the publisher's tool: the command line Windows
// programs read back, and real child processes (process_child) on this
// platform.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "publish/platform/process.h"
#include "temp_dir.h"

namespace {

using test_support::TempDir;

std::string child_path() {
#ifdef _WIN32
    std::string path = "Z:" PROCESS_CHILD_UNIX_PATH;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
#else
    return PROCESS_CHILD_UNIX_PATH;
#endif
}

ProcessRun command(std::vector<std::string> argv, int timeout_seconds = 0) {
    ProcessRun run;
    run.argv = std::move(argv);
    run.timeout_seconds = timeout_seconds;
    return run;
}

// The line is the arguments, each as quoted_argument writes it (its own
// table: tests/include/command_line_test.cpp), joined by one blank.
TEST(WindowsCommandLine, JoinsTheQuotedArgumentsWithBlanks) {
    EXPECT_EQ(windows_command_line({"makensis", "-V2", "script.nsi"}), "makensis -V2 script.nsi");
    EXPECT_EQ(windows_command_line({"C:\\Program Files\\NSIS\\makensis.exe", "a b", ""}),
              "\"C:\\Program Files\\NSIS\\makensis.exe\" \"a b\" \"\"");
}

TEST(RunProcess, CollectsBothStreamsAndTheExitCode) {
    const std::string blank_argument = "with blank \"and quote\" \\";
    const ProcessResult result = run_process(command({child_path(), "exit", "7", blank_argument}));
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 7);
    // Each argument arrives as it was given, whatever it holds.
    std::string expected = "exit\n7\n" + blank_argument + "\n";
#ifdef _WIN32
    // The child writes text mode.
    expected = "exit\r\n7\r\n" + blank_argument + "\r\n";
#endif
    EXPECT_EQ(result.output, expected);
    EXPECT_NE(result.error.find("to stderr"), std::string::npos);
}

TEST(RunProcess, FullPipesOnBothStreamsDoNotBlock) {
    // Far more than a pipe buffer on each stream, written in turn.
    const ProcessResult result = run_process(command({child_path(), "noise", "300000"}, 60));
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.output.size(), 300000u);
    EXPECT_EQ(result.error.size(), 300000u);
}

TEST(RunProcess, SetsEnvironmentAndWorkingDirectory) {
    TempDir dir;
    dir.write("marker", "x");
    ProcessRun run = command({child_path(), "env", "PACK_TEST_VALUE"});
    run.environment = {{"PACK_TEST_VALUE", "v\xC3\xA9 1"}};
    ProcessResult result = run_process(run);
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_EQ(result.output, "v\xC3\xA9 1");

    run = command({child_path(), "cwd", "marker"});
    run.working_directory = dir.path().string();
    result = run_process(run);
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_EQ(result.output, "found");
}

TEST(RunProcess, AProgramThatIsNotThereIsNotStarted) {
    TempDir dir;
    const ProcessResult missing = run_process(command({dir.file("no-such-program")}));
    EXPECT_FALSE(missing.started);
    EXPECT_NE(missing.error.find("no-such-program"), std::string::npos) << missing.error;

    const ProcessResult not_on_path =
        run_process(command({"updater-publish-no-such-program-on-path", "x"}));
    EXPECT_FALSE(not_on_path.started);
}

TEST(RunProcess, ABoundEndsAProgramThatRunsOn) {
    const ProcessResult result = run_process(command({child_path(), "sleep", "x"}, 1));
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.exit_code, -1);
}

}  // namespace
