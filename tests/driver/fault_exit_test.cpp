#include "driver/fault_exit.h"

#include <gtest/gtest.h>

#include <string>

#include "win_process.h"

namespace {

std::string child_exe() {
    std::string path = "Z:" FAULT_EXIT_CHILD_UNIX_PATH;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// Whatever escapes every handler ends the process with -1 at once: no
// debugger (Wine would start one), no error-reporting or runtime box (the
// run would hang until the bound and be reported as STILL_ACTIVE).
TEST(FaultExit, AnythingUnhandledEndsTheProcessWithMinusOne) {
    for (const char* failure : {"access-violation", "delay-load", "uncaught-throw"}) {
        SCOPED_TRACE(failure);
        const auto result = test_support::run_process(child_exe(), failure, 60000);
        ASSERT_TRUE(result.started);
        EXPECT_EQ(result.exit_code, fault_exit_code);
    }
}

TEST(FaultExit, ARunWithoutAFailureKeepsItsExitCode) {
    const auto result = test_support::run_process(child_exe(), "", 60000);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exit_code, 0u);
}

}  // namespace
