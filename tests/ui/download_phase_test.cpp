// The real download phase against the test HTTP server: the package's
// progress reaches the bar through the loop, always in position mode.

#include <windows.h>

#include <commctrl.h>

#include <vector>

#include <gtest/gtest.h>

#include "driver/phase_bodies.h"
#include "http_test_server.h"
#include "temp_dir.h"
#include "ui/progress_window.h"
#include "ui_test_support.h"
#include "update/manifest.h"
#include "updater_config.h"

namespace {

namespace http = test_support::http;

// Every PBM_SETPOS the loop retrieves for the bar: its value and the bar's
// mode bits at that moment.
struct Position {
    WPARAM value;
    LONG mode;
};
std::vector<Position> positions;
HWND watched_bar = nullptr;
LRESULT CALLBACK record_positions(int code, WPARAM wparam, LPARAM lparam) {
    const auto* message = reinterpret_cast<const MSG*>(lparam);
    if (code == HC_ACTION && wparam == PM_REMOVE && message->hwnd == watched_bar &&
        message->message == PBM_SETPOS)
        positions.push_back(
            {message->wParam, GetWindowLongW(watched_bar, GWL_STYLE) & (PBS_SMOOTH | PBS_MARQUEE)});
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

TEST(DownloadPhase, ShowsThePackageProgressOnASmoothBar) {
    ASSERT_TRUE(http::available());
    const test_support::TempDir dir;
    const std::string version_name = http::unique_name("version.json");
    const std::string package_name = http::unique_name("package.exe");
    ASSERT_TRUE(http::script(package_name, "", "size=4194304"));
    const std::string signature = http::sign(package_name);
    const std::string manifest = "{\"version\": \"2.0\", \"fullPackageUrl\": \"" +
                                 http::url(package_name) + "\", \"fullPackageSignature\": \"" +
                                 signature + "\", \"silent\": true}";
    ASSERT_TRUE(http::script(version_name, manifest));

    updater_config = UpdaterConfig{};
    updater_config.appName = "Abc";
    updater_config.versionUrl = http::url(version_name);
    updater_config.tmpPatch = dir.file("tmp.exe");
    updater_config.patch = dir.file("patch.exe");
    updater_config.patchVersion = dir.file("patch.json");
    updater_config.publicKey = http::read_text(http::keys_file("rsa2048.pub"));
    installed_manifest = VersionManifest{};

    ProgressWindow window;
    window.show();
    watched_bar = window.bar_handle;
    positions.clear();
    const HHOOK hook =
        SetWindowsHookExW(WH_GETMESSAGE, record_positions, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    {
        ui_test::Watchdog watchdog(60000);
        window.run_download_phase(download_body(window.bar_handle));
        EXPECT_FALSE(watchdog.fired());
    }
    UnhookWindowsHookEx(hook);

    EXPECT_EQ(test_support::read_file(updater_config.patch), http::generated_body(4194304));
    EXPECT_EQ(test_support::read_file(updater_config.patchVersion), manifest);
    EXPECT_EQ(ui_test::window_title(window.dialog_handle), "Abc - Downloading Updates");
    ASSERT_FALSE(positions.empty());
    for (const Position& p : positions) {
        EXPECT_EQ(p.mode, PBS_SMOOTH) << "position " << p.value;
        EXPECT_LE(p.value, 100u);
    }
    EXPECT_EQ(positions.back().value, 100u);
    // Each percentage once: the queue never fills, however many pieces.
    EXPECT_LE(positions.size(), 101u);
    for (std::size_t i = 1; i < positions.size(); ++i) {
        EXPECT_LT(positions[i - 1].value, positions[i].value) << "at " << i;
    }
    EXPECT_EQ(SendMessageW(window.bar_handle, PBM_GETPOS, 0, 0), 100);
    EXPECT_EQ(ui_test::take_queued_closes(), 0);
}

}  // namespace
