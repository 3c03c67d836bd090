// run_installer with a real NSIS installer, and with the probe standing in
// for an installer that fails at once.

#include <windows.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "driver/installer_run.h"
#include "probe_files.h"
#include "temp_dir.h"
#include "unique_handle.h"
#include "updater_config.h"
#include "version_manifest.h"

namespace {

using test_support::file_exists;
using test_support::TempDir;

std::string windows_path(std::string unix_path) {
    for (char& c : unix_path)
        if (c == '/') c = '\\';
    return "Z:" + unix_path;
}

std::string manifest(const std::string& version, const std::string& extra = "") {
    return "{\"version\": \"" + version +
           "\", \"fullPackageUrl\": \"https://example.invalid/p.exe\", "
           "\"fullPackageSignature\": \"c2ln\"" +
           extra + "}";
}

// What on_finish saw when it was called.
struct Finish {
    int calls = 0;
    bool patch_present = true;
    bool patch_version_present = true;
    std::string version;
};

class InstallerRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The updater's directory, two levels below the root as installed.
        bin = dir.prefix() + "app\\bin\\";
        ASSERT_TRUE(make_directory(dir.prefix() + "app"));
        ASSERT_TRUE(make_directory(bin));
        updater_config = UpdaterConfig{};
        updater_config.rootDir = bin + "..\\..\\";
        updater_config.patch = bin + "patch.exe";
        updater_config.patchVersion = bin + "patch_version.json";
        updater_config.currentVersion = bin + "current_version.json";
        updater_config.versionsDir = updater_config.rootDir + "versions\\";
        update_manifest = VersionManifest{};
    }

    static bool make_directory(const std::string& path) {
        return CreateDirectoryA(path.c_str(), nullptr);
    }

    // on_finish for run_installer: counts and records the state at its call.
    CompletionCallback on_finish() {
        return [this] {
            ++finish.calls;
            finish.patch_present = file_exists(updater_config.patch);
            finish.patch_version_present = file_exists(updater_config.patchVersion);
            finish.version = update_manifest.version;
        };
    }

    void stage_nsis_installer() {
        ASSERT_TRUE(CopyFileA(windows_path(TEST_INSTALLER_UNIX_PATH).c_str(),
                              updater_config.patch.c_str(), FALSE));
    }
    void stage_probe_installer(test_support::Probe& probe) {
        ASSERT_TRUE(test_support::install_probe(updater_config.patch, probe));
    }

    // The command lines the NSIS installer recorded.
    std::vector<std::string> installer_starts() const {
        test_support::Probe log_reader{"", bin + "installer"};
        return log_reader.starts();
    }

    TempDir dir;
    std::string bin;
    Finish finish;
};

struct SilentCase {
    const char* name;
    const char* silent_member;  // appended to the manifest
    const char* expected_arguments;
};

void PrintTo(const SilentCase& c, std::ostream* out) { *out << c.name; }

class InstallerRunSilent : public InstallerRun, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(InstallerRunSilent, RunsTheInstallerWithItsArgumentsAndRemovesBothFiles) {
    stage_nsis_installer();
    test_support::write_text(updater_config.patchVersion,
                             manifest("2.0", GetParam().silent_member));

    EXPECT_EQ(run_installer(on_finish()), 0);

    const std::vector<std::string> expected{"\"" + updater_config.patch + "\" " +
                                            GetParam().expected_arguments};
    EXPECT_EQ(installer_starts(), expected);
    // Waited for: the installer's work is done when run_installer returns.
    EXPECT_TRUE(file_exists(updater_config.versionsDir + "2.0\\updater.exe"));
    EXPECT_EQ(test_support::read_file(updater_config.currentVersion),
              "{\"version\": \"2.0\", \"fullPackageUrl\": \"\", \"fullPackageSignature\": \"\"}");
    EXPECT_FALSE(file_exists(updater_config.patch));
    EXPECT_FALSE(file_exists(updater_config.patchVersion));
    EXPECT_EQ(update_manifest.version, "2.0");

    EXPECT_EQ(finish.calls, 1);
    EXPECT_FALSE(finish.patch_present) << "on_finish came before the last removal";
    EXPECT_EQ(finish.version, "2.0");
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallerRunSilent,
                         ::testing::Values(SilentCase{"SilentTrue", ", \"silent\": true", "/S"},
                                           SilentCase{"SilentFalse", ", \"silent\": false", ""},
                                           SilentCase{"NoSilentKey", "", "/S"}),
                         [](const ::testing::TestParamInfo<SilentCase>& info) {
                             return std::string(info.param.name);
                         });

struct BadManifestCase {
    const char* name;
    const char* content;  // nullptr: no manifest copy at all
};

void PrintTo(const BadManifestCase& c, std::ostream* out) { *out << c.name; }

class InstallerRunBadManifest : public InstallerRun,
                                public ::testing::WithParamInterface<BadManifestCase> {};

TEST_P(InstallerRunBadManifest, RunsNothingAndLeavesTheStagedFiles) {
    test_support::Probe probe;
    stage_probe_installer(probe);
    if (GetParam().content)
        test_support::write_text(updater_config.patchVersion, GetParam().content);

    EXPECT_EQ(run_installer(on_finish()), -1);

    EXPECT_TRUE(probe.starts().empty()) << "the installer ran";
    EXPECT_TRUE(file_exists(updater_config.patch));
    EXPECT_EQ(file_exists(updater_config.patchVersion), GetParam().content != nullptr);
    EXPECT_EQ(finish.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallerRunBadManifest,
                         ::testing::Values(BadManifestCase{"Missing", nullptr},
                                           BadManifestCase{"NotJson", "not json"},
                                           BadManifestCase{"NoVersion", "{\"silent\": true}"}),
                         [](const ::testing::TestParamInfo<BadManifestCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(InstallerRun, InstallerThatFailsAtOnceStillHasBothFilesRemoved) {
    test_support::Probe probe;
    stage_probe_installer(probe);
    test_support::write_text(probe.exit_code_file(), "1");
    test_support::write_text(updater_config.patchVersion, manifest("3.1", ", \"silent\": true"));

    EXPECT_EQ(run_installer(on_finish()), 0);

    const std::vector<std::string> expected{"\"" + updater_config.patch + "\" /S"};
    EXPECT_EQ(probe.starts(), expected);
    EXPECT_FALSE(file_exists(updater_config.patch));
    EXPECT_FALSE(file_exists(updater_config.patchVersion));
    EXPECT_EQ(update_manifest.version, "3.1");
    EXPECT_EQ(finish.calls, 1);
}

TEST_F(InstallerRun, InstallerThatCannotStartStillHasTheManifestCopyRemoved) {
    test_support::write_text(updater_config.patchVersion, manifest("3.2"));
    EXPECT_EQ(run_installer(on_finish()), 0);
    EXPECT_FALSE(file_exists(updater_config.patchVersion));
    EXPECT_EQ(update_manifest.version, "3.2");
    EXPECT_EQ(finish.calls, 1);
}

// The manifest copy stays until the installer has ended and patch is gone:
// an updater ended meanwhile leaves a pair that the next start installs.
TEST_F(InstallerRun, ManifestCopyStaysWhileTheInstallerRuns) {
    test_support::Probe probe;
    stage_probe_installer(probe);
    test_support::write_text(probe.hold_file(), "");
    test_support::write_text(updater_config.patchVersion, manifest("3.3"));
    bool copy_present_while_running = false;
    std::thread watcher([&] {
        if (!test_support::wait_for_starts(probe, 1)) return;
        copy_present_while_running = file_exists(updater_config.patchVersion);
        DeleteFileA(probe.hold_file().c_str());
    });
    EXPECT_EQ(run_installer(on_finish()), 0);
    watcher.join();
    EXPECT_TRUE(copy_present_while_running);
    EXPECT_FALSE(file_exists(updater_config.patchVersion));
    EXPECT_EQ(finish.calls, 1);
}

// An installer that cannot be removed (held open without delete sharing, but
// not against writing, so it is not "in use") stays in place with its
// manifest copy untouched, so the next start can install it again; the call
// still returns normally and on_finish still runs once.
TEST_F(InstallerRun, InstallerThatCannotBeRemovedKeepsItsManifestCopy) {
    test_support::Probe probe;
    stage_probe_installer(probe);
    const std::string copy = manifest("3.4", ",\r\n \"silent\": true\r\n");
    test_support::write_text(updater_config.patchVersion, copy);
    const unique_hfile locked(CreateFileA(updater_config.patch.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(locked);

    EXPECT_EQ(run_installer(on_finish()), 0);
    EXPECT_TRUE(file_exists(updater_config.patch));
    EXPECT_EQ(test_support::read_file(updater_config.patchVersion), copy);
    EXPECT_EQ(probe.starts().size(), 1u);
    EXPECT_EQ(finish.calls, 1);
}

// patch held open against writing, as a running installer holds itself: an
// updater ended during an interactive installation left it running. Nothing
// runs beside it and nothing is removed.
TEST_F(InstallerRun, InstallerInUseIsNotRunAgain) {
    test_support::Probe probe;
    stage_probe_installer(probe);
    const std::string copy = manifest("3.6");
    test_support::write_text(updater_config.patchVersion, copy);
    const unique_hfile held(CreateFileA(updater_config.patch.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held);

    EXPECT_EQ(run_installer(on_finish()), installer_still_running);
    EXPECT_TRUE(probe.starts().empty()) << "the installer ran twice";
    EXPECT_TRUE(file_exists(updater_config.patch));
    EXPECT_EQ(test_support::read_file(updater_config.patchVersion), copy);
    EXPECT_EQ(finish.calls, 1);
}

// What "in use" means: a holder that denies writing. Readers that allow it,
// and a missing file, are not.
TEST_F(InstallerRun, FileInUseOnlyWhenAHolderDeniesWriting) {
    const std::string path = bin + "held.bin";
    EXPECT_FALSE(file_in_use(path)) << "missing";
    test_support::write_text(path, "x");
    EXPECT_FALSE(file_in_use(path)) << "free";
    const struct {
        DWORD access, share;
        bool in_use;
    } rows[] = {
        {GENERIC_READ, FILE_SHARE_READ, true},
        {GENERIC_READ, 0, true},
        {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false},
        {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.access) + " " + std::to_string(row.share));
        const unique_hfile holder(CreateFileA(path.c_str(), row.access, row.share, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(holder);
        EXPECT_EQ(file_in_use(path), row.in_use);
    }
    EXPECT_EQ(test_support::read_file(path), "x") << "the check changed the file";
}

// Before a pending update run: a held installer, a pair that can never be
// installed (its copy missing or not a manifest), or a pair that is ready.
TEST_F(InstallerRun, PendingInstallerCheckAndDiscard) {
    test_support::Probe probe;
    stage_probe_installer(probe);
    EXPECT_EQ(check_pending_installer(), PendingInstaller::unusable) << "no copy";
    test_support::write_text(updater_config.patchVersion, "{\"silent\": true}");
    EXPECT_EQ(check_pending_installer(), PendingInstaller::unusable) << "no version";
    test_support::write_text(updater_config.patchVersion, manifest("3.7", ", \"silent\": false"));
    EXPECT_EQ(check_pending_installer(), PendingInstaller::ready);
    EXPECT_TRUE(update_manifest.silent) << "the check fills no record of the run";
    {
        const unique_hfile held(CreateFileA(updater_config.patch.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(held);
        EXPECT_EQ(check_pending_installer(), PendingInstaller::in_use);
    }
    discard_pending_installer();
    EXPECT_FALSE(file_exists(updater_config.patch));
    EXPECT_FALSE(file_exists(updater_config.patchVersion));
    EXPECT_TRUE(probe.starts().empty());
}

// The retry of the in-use test: every 250 ms, for at most 5 s after the first.
TEST(InUseRetry, RepeatedForFiveSecondsAfterTheFirstTest) {
    const struct {
        unsigned long waited_ms;
        bool again;
    } rows[] = {
        {0, true},     {250, true},   {4500, true},   {4750, true},
        {4751, false}, {5000, false}, {60000, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.waited_ms);
        EXPECT_EQ(test_in_use_again(row.waited_ms), row.again);
    }
    static_assert(in_use_retry_interval_ms == 250 && in_use_retry_bound_ms == 5000);
}

// What the pauses of a retried check saw: each pause may let the holder go.
struct RetryPauses {
    static inline std::vector<unsigned long> pauses;
    static inline int release_at = 0;  // the pause at which the holder lets go, 0: never
    static inline unique_hfile* holder = nullptr;

    static void pause(unsigned long milliseconds) {
        pauses.push_back(milliseconds);
        if (static_cast<int>(pauses.size()) == release_at && holder) holder->reset();
    }
};

// A held patch is tested again at each pause until it is free (ready, then
// installed as usual) or the bound has passed (in use, both files kept).
TEST_F(InstallerRun, HeldPatchIsTestedAgainUntilReleasedOrTheBound) {
    const struct {
        const char* label;
        int release_at;
        PendingInstaller result;
        std::size_t pauses;
    } rows[] = {
        {"free at once", -1, PendingInstaller::ready, 0},
        {"let go at the first pause", 1, PendingInstaller::ready, 1},
        {"let go at the last pause", 20, PendingInstaller::ready, 20},
        {"never let go", 0, PendingInstaller::in_use, 20},
    };
    test_support::Probe probe;
    stage_probe_installer(probe);
    test_support::write_text(updater_config.patchVersion, manifest("3.8"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        unique_hfile held;
        if (row.release_at >= 0) {
            held.reset(CreateFileA(updater_config.patch.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            ASSERT_TRUE(held);
        }
        RetryPauses::pauses.clear();
        RetryPauses::release_at = row.release_at;
        RetryPauses::holder = &held;

        EXPECT_EQ(check_pending_installer(RetryPauses::pause), row.result);
        EXPECT_EQ(RetryPauses::pauses.size(), row.pauses);
        for (const unsigned long ms : RetryPauses::pauses) EXPECT_EQ(ms, 250u);
        EXPECT_TRUE(file_exists(updater_config.patch));
        EXPECT_TRUE(file_exists(updater_config.patchVersion));
        RetryPauses::holder = nullptr;
    }
    EXPECT_TRUE(probe.starts().empty());
}

// Read-only staged files are the updater's own: removed all the same.
TEST_F(InstallerRun, ReadOnlyStagedFilesAreRemoved) {
    for (const bool through_the_run : {true, false}) {
        SCOPED_TRACE(through_the_run ? "after the installer ran" : "discarded");
        test_support::Probe probe;
        stage_probe_installer(probe);
        test_support::write_text(updater_config.patchVersion, manifest("3.9"));
        for (const std::string* path : {&updater_config.patch, &updater_config.patchVersion})
            ASSERT_TRUE(SetFileAttributesA(path->c_str(), FILE_ATTRIBUTE_READONLY));
        if (through_the_run) {
            EXPECT_EQ(run_installer(on_finish()), 0);
            EXPECT_EQ(probe.starts().size(), 1u);
        } else {
            discard_pending_installer();
        }
        EXPECT_FALSE(file_exists(updater_config.patch));
        EXPECT_FALSE(file_exists(updater_config.patchVersion));
    }
}

// The second instance's presence test opens nothing: a holder's removal of
// patch, which needs every other open to share deleting, goes through.
TEST_F(InstallerRun, FilePresentOpensNothing) {
    const std::string path = bin + "present.bin";
    EXPECT_FALSE(file_present(path)) << "missing";
    EXPECT_FALSE(file_present(bin)) << "a directory";
    test_support::write_text(path, "x");
    EXPECT_TRUE(file_present(path));
    const unique_hfile remover(CreateFileA(path.c_str(), DELETE, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(remover);
    EXPECT_TRUE(file_present(path)) << "tested without an open";
}

TEST_F(InstallerRun, EmptyOnFinishIsAllowed) {
    test_support::write_text(updater_config.patchVersion, manifest("3.5"));
    EXPECT_EQ(run_installer(CompletionCallback{}), 0);
    EXPECT_EQ(run_installer(CompletionCallback{}), -1);  // the copy is gone now
}

}  // namespace
