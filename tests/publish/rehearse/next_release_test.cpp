// The live fetch of the release that new settings name, against the shared
// test server.

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_test_server.h"
#include "publish/platform/interrupt.h"
#include "publish/rehearse/next_settings.h"
#include "settings_file.h"
#include "temp_dir.h"

namespace {

namespace http = test_support::http;

// Ctrl-C while the server holds the answer back ends the fetch at once, not
// after the transfer's stall bound.
TEST(NextRelease, CtrlCEndsTheLiveFetch) {
    if (!http::available()) return;
    const std::string name = http::unique_name("next-stalled");
    ASSERT_TRUE(http::script(name, R"({"version": "3.0"})", "stall_after=0"));
    UpdaterConfig next = test_support::demo_config();
    next.versionUrl = http::url(name);
    const test_support::TempDir work;

    const InterruptWatch watch;
    std::thread stopper([&name] {
        // Once the server has the request, the transfer waits on it.
        for (int polls = 0; http::requests(name).empty() && polls < 2000; ++polls)
            std::this_thread::yield();
        std::raise(SIGINT);
    });
    const std::vector<Finding> findings = next_release_findings(next, work.path().string(), 1 << 20);
    stopper.join();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].id, "step3.next.manifest");
    EXPECT_NE(findings[0].message.find("interrupted"), std::string::npos) << findings[0].message;
}

}  // namespace
