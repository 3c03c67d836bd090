// The phases when the dialog cannot be created: this program carries no
// dialog template, so CreateDialogParamW really fails.

#include <atomic>

#include <gtest/gtest.h>

#include "driver/phase_bodies.h"
#include "temp_dir.h"
#include "ui/progress_window.h"
#include "ui_test_support.h"
#include "updater_config.h"

using ui_test::take_queued_closes;
using ui_test::Watchdog;

namespace {

TEST(WithoutDialog, PhasesRunTheirBodiesAndReturn) {
    ProgressWindow window;
    window.show();
    ASSERT_EQ(window.dialog_handle, nullptr);

    DWORD body_thread = 0;
    bool body_finished = false;
    {
        Watchdog watchdog;
        window.run_phase([&](CompletionCallback on_finish) {
            CompletionGuard guard(std::move(on_finish));
            body_thread = GetCurrentThreadId();
            body_finished = true;
        });
        EXPECT_FALSE(watchdog.fired());
    }
    EXPECT_TRUE(body_finished);
    EXPECT_NE(body_thread, GetCurrentThreadId());

    // Nothing could close a loop without a window, so it does not wait.
    window.set_complete();
    {
        Watchdog watchdog;
        window.run_message_loop();
        EXPECT_FALSE(watchdog.fired());
    }
    EXPECT_EQ(take_queued_closes(), 0);
}

TEST(WithoutDialog, RealPhasesDoTheirWork) {
    const test_support::TempDir dir;
    updater_config = UpdaterConfig{};
    updater_config.appName = "Abc";
    updater_config.versionUrl = "http://127.0.0.1:1/version.json";
    updater_config.tmpPatch = dir.file("tmpPatch");
    updater_config.patch = dir.file("patch");
    updater_config.patchVersion = dir.file("patchVersion");
    ProgressWindow window;
    window.show();
    ASSERT_EQ(window.dialog_handle, nullptr);
    Watchdog watchdog;
    window.run_download_phase(download_body(window.bar_handle));
    int installer_result = 0;
    window.run_install_phase(install_body(installer_result));
    EXPECT_EQ(installer_result, -1);  // no manifest copy
    EXPECT_FALSE(watchdog.fired());
}

TEST(WithoutDialog, ExceptionFromABodyIsContained) {
    ProgressWindow window;
    window.show();
    Watchdog watchdog;
    window.run_phase([](CompletionCallback on_finish) {
        CompletionGuard guard(std::move(on_finish));
        throw 1;
    });
    EXPECT_FALSE(watchdog.fired());
}

}  // namespace
