// The rehearsal's pieces that decide without running anything: which writes
// outside the installation --allow-outside declares, which registry keys
// count, which scratch folders were left behind, what the installed settings
// mean.

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "publish/cli/cli.h"
#include "publish/commands/commands.h"
#include "publish/rehearse/disk_watch.h"
#include "publish/rehearse/next_settings.h"
#include "publish/rehearse/outside_pattern.h"
#include "publish/rehearse/rehearsal_run.h"
#include "settings_file.h"

namespace {

// Feeds the rehearsal's decision functions with tables of invented paths, registry keys, snapshots
// and settings. The pattern tests share these fixed folders, so their results do not depend on who
// runs them. The settings tests hold a base from settings() against InstalledSettings filled by
// hand, pick the findings by level with ids_at, and follow the rotation flag that comes back
// beside them. Only the public key is read from disk.
const KnownFolders known = {{"APPDATA", "C:\\users\\me\\AppData\\Roaming"},
                            {"LOCALAPPDATA", "C:\\users\\me\\AppData\\Local"},
                            {"USERPROFILE", "C:\\users\\me"}};

// A pattern must cover the whole written path, not just its start. "**" stands for any number of
// names, also none, so "Kite Works\**" matches the folder itself. A slash counts as a backslash,
// and HKEY_CURRENT_USER as HKCU. %NOWHERE% is not among the known folders, so its row does not
// match.
TEST(OutsidePattern, MatchesAsWindowsComparesNames) {
    struct Case {
        const char* pattern;
        const char* written;
        bool matches;
    } cases[] = {
        {"%APPDATA%\\Kite Works\\settings.ini", "C:\\users\\me\\AppData\\Roaming\\Kite Works\\settings.ini", true},
        {"%appdata%\\KITE WORKS\\Settings.INI", "C:\\users\\me\\AppData\\Roaming\\Kite Works\\settings.ini", true},
        // Letter case beyond ASCII folds as Windows folds it.
        {"%APPDATA%\\ÉTÉ\\*", "C:\\users\\me\\AppData\\Roaming\\été\\a.txt", true},
        {"%APPDATA%\\Kite Works\\*", "C:\\users\\me\\AppData\\Roaming\\Kite Works\\a\\b.txt", false},
        {"%APPDATA%\\Kite Works\\**", "C:\\users\\me\\AppData\\Roaming\\Kite Works\\a\\b.txt", true},
        {"%APPDATA%\\Kite Works\\**", "C:\\users\\me\\AppData\\Roaming\\Kite Works", true},
        {"%APPDATA%\\Kite*\\*.ini", "C:\\users\\me\\AppData\\Roaming\\Kite Works\\s.ini", true},
        {"%APPDATA%\\Kite*\\*.ini", "C:\\users\\me\\AppData\\Roaming\\Kite Works\\s.txt", false},
        {"%APPDATA%\\**\\*.ini", "C:\\users\\me\\AppData\\Roaming\\a\\b\\c.ini", true},
        {"%LOCALAPPDATA%\\Kite", "C:\\users\\me\\AppData\\Roaming\\Kite", false},
        {"%USERPROFILE%\\**", "C:\\users\\me\\Documents\\x.txt", true},
        {"%USERPROFILE%\\**", "C:\\users\\other\\x.txt", false},
        // "*" stays within one name: it never spans a backslash.
        {"C:\\Kite*", "C:\\KiteTemp\\a.txt", false},
        {"C:\\Kite*\\**", "C:\\KiteTemp\\a.txt", true},
        {"c:/kitetemp/*", "C:\\KiteTemp\\a.txt", true},
        {"C:\\Kite\\a.txt", "C:\\Kite\\a.txt\\b", false},
        {"HKCU\\Software\\Kite Works", "HKCU\\Software\\Kite Works", true},
        {"HKEY_CURRENT_USER\\software\\kite works\\**", "HKCU\\Software\\Kite Works\\Options", true},
        {"HKCU\\Software\\Kite*", "HKCU\\Software\\Kite Works\\Options", false},
        {"HKCU\\Software\\Kite*", "C:\\Software\\Kite Works", false},
        {"%NOWHERE%\\x", "C:\\x", false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(std::string(row.pattern) + " / " + row.written);
        EXPECT_EQ(matches_outside_pattern(row.pattern, row.written, known), row.matches);
    }
    // Gives back every pattern that matches, in the order given, and does not stop at the first:
    // C:\a\x fits both C:\a\* and C:\**.
    EXPECT_EQ(matching_patterns({"C:\\a\\*", "C:\\b\\*", "C:\\**"}, "C:\\a\\x", known),
              (std::vector<std::string>{"C:\\a\\*", "C:\\**"}));
}

// An accepted pattern starts with a known folder, a drive or HKCU. A percent sign that is never
// closed is reported as an unknown folder, and HKLM is refused like a relative path.
TEST(OutsidePattern, RefusesWhatNamesNoPlace) {
    struct Case {
        const char* pattern;
        const char* problem;  // a part of the message, or "" for none
    } cases[] = {
        {"%APPDATA%\\Kite\\**", ""},
        {"C:\\KiteTemp\\**", ""},
        {"HKCU\\Software\\Kite", ""},
        {"%PROGRAMS%\\x", "not a known folder at its start (known: %APPDATA%, %LOCALAPPDATA%"},
        {"%APPDATA\\x", "not a known folder"},
        {"Kite Works\\x", "neither a path with a drive"},
        {"HKLM\\Software\\Kite", "neither a path with a drive"},
        {"", "neither a path with a drive"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.pattern);
        const std::string problem = outside_pattern_problem(row.pattern, known);
        if (*row.problem == '\0')
            EXPECT_EQ(problem, "");
        else
            EXPECT_NE(problem.find(row.problem), std::string::npos) << problem;
    }
}

TEST(OutsidePattern, TheOptionIsRepeatable) {
    Invocation call;
    std::string error;
    // Uses both spellings, the value as the next argument and the value after "=", to show that
    // they end up in one list.
    ASSERT_TRUE(parse_arguments({"--config", "c", "--manifest", "m", "--package", "p", "--updater",
                                 "u", "--first", "f", "--allow-outside", "C:\\a\\**",
                                 "--allow-outside=HKCU\\Software\\A"},
                                rehearse_command, call, error))
        << error;
    EXPECT_EQ(call.all("allow-outside"),
              (std::vector<std::string>{"C:\\a\\**", "HKCU\\Software\\A"}));
    // Other options are still given once.
    EXPECT_FALSE(parse_arguments({"--config", "c", "--config", "d"}, rehearse_command, call, error));
}

// The key's path alone decides, in any letter case. Uninstall and Run lie below
// Software\Microsoft\Windows like the Shell Folders key, but they count, since installers write
// their uninstall entry and their start at logon there.
TEST(DiskWatch, RegistryKeysAnInstallerMade) {
    struct Case {
        const char* key;
        bool reported;
    } cases[] = {
        {"Software\\Kite Works", true},
        {"software\\kite works\\options", true},
        {"Software\\Classes\\.kite", true},
        {"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kite", true},
        {"Software\\Microsoft\\Windows\\CurrentVersion\\Run", true},
        {"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", false},
        {"Software\\Wine\\Fonts", false},
        {"Software\\Wine", false},
        {"Control Panel\\Desktop", false},
        {"Environment", false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(is_reported_key(row.key), row.reported);
    }
    // Wine's registry file doubles each backslash in a key name and puts a number after the
    // bracket; both must be undone. Control Panel is in the result too, because leaving keys out
    // is the work of is_reported_key.
    EXPECT_EQ(registry_keys("WINE REGISTRY Version 2\n\n[Software\\\\Kite Works] 1700000000\n"
                            "\"Installed\"=\"1\"\n[Control Panel\\\\Desktop] 1\n"),
              (std::set<std::string>{"Software\\Kite Works", "Control Panel\\Desktop"}));
}

TEST(DiskWatch, WrittenAndRemovedFiles) {
    // One time for all entries, so a changed size alone must make /b count as written: 2 before, 5
    // after.
    const auto time = std::filesystem::file_time_type::clock::now();
    const Snapshot before = {{"/a", {1, time}}, {"/b", {2, time}}, {"/gone", {3, time}}};
    const Snapshot after = {{"/a", {1, time}}, {"/b", {5, time}}, {"/new", {1, time}}};
    // /b differs between the snapshots and so appears in both directions. The reversed call
    // therefore gives changed files along with removed ones, not removed ones alone.
    EXPECT_EQ(written_since(before, after), (std::vector<std::string>{"/b", "/new"}));
    // The other way round, those after lacks are the removed ones.
    EXPECT_EQ(written_since(after, before), (std::vector<std::string>{"/b", "/gone"}));
    // The folder itself counts as below, and names are compared whole: "/s/rooted" starts with the
    // text "/s/root" but is a different folder.
    EXPECT_TRUE(is_below_any("/s/root/x", {"/s/root"}));
    EXPECT_TRUE(is_below_any("/s/root", {"/s/root"}));
    EXPECT_FALSE(is_below_any("/s/rooted", {"/s/root"}));
}

TEST(Scratch, FoldersLeftBehind) {
    struct Case {
        bool has_lock_file, lock_free;
        // Age matters only where there is no lock file. With one, a free lock means left behind
        // after 5 seconds already, and a held lock means in use even after 99999. Without one, 30
        // seconds is too young and 7200 is old enough.
        long long age_seconds;
        bool left_behind;
    } cases[] = {
        {true, true, 5, true},         // its rehearsal ended without removing it
        {true, false, 99999, false},   // a rehearsal still running, however long
        {false, false, 30, false},     // one that is starting, its lock not yet made
        {false, false, 7200, true},    // an older tool's, without a lock
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(std::to_string(row.has_lock_file) + std::to_string(row.lock_free) + " " +
                     std::to_string(row.age_seconds));
        EXPECT_EQ(is_left_behind(row.has_lock_file, row.lock_free, row.age_seconds),
                  row.left_behind);
    }
}

// The key is deliberately no real key. Tests that leave it unchanged pass with it, and a test that
// changes it must bring its own.
UpdaterConfig settings() {
    UpdaterConfig values = test_support::demo_config();
    values.versionUrl = "https://updates.example.com/v1/version.json";
    values.publicKey = "not checked unless changed";
    return values;
}

// Binary mode keeps the line ends as they are in the file. A file that cannot be opened gives an
// empty string here, without a failure of its own.
std::string public_key() {
    std::ifstream file(std::string(PUBLISH_FIXTURES) + "/rsa2048.pub", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Keeps the order of the findings. Filtering by level lets a test ask for errors without being
// disturbed by notes.
std::vector<std::string> ids_at(const std::vector<Finding>& findings, Finding::Level level) {
    std::vector<std::string> ids;
    for (const Finding& finding : findings)
        if (finding.level == level) ids.push_back(finding.id);
    return ids;
}

TEST(InstalledSettings, WhatTheInstallerLeftMeans) {
    InstalledSettings missing;
    // Starts as true so that the false expected below proves that the call sets it.
    bool rotation = true;
    std::vector<Finding> findings = installed_settings_findings(settings(), missing, rotation);
    // ASSERT, because the lines below read findings[0], which must exist.
    ASSERT_EQ(ids_at(findings, Finding::error), std::vector<std::string>{"step3.settings"});
    EXPECT_NE(findings[0].message.find("removed updater.cfg"), std::string::npos);
    EXPECT_NE(findings[0].message.find("never start again"), std::string::npos);
    EXPECT_FALSE(rotation);

    // Present but not loading: for the updater this ends the same way as a missing file, so the
    // same finding is expected.
    InstalledSettings broken;
    broken.present = true;
    findings = installed_settings_findings(settings(), broken, rotation);
    ASSERT_EQ(ids_at(findings, Finding::error), std::vector<std::string>{"step3.settings"});
    EXPECT_NE(findings[0].message.find("never start again"), std::string::npos);

    InstalledSettings same;
    same.present = same.loads = true;
    same.values = settings();
    EXPECT_TRUE(installed_settings_findings(settings(), same, rotation).empty());
    EXPECT_FALSE(rotation);

    // New settings whose key is no key: every release refused.
    InstalledSettings bad_key = same;
    bad_key.values.publicKey = "-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n";
    // The URL moves as well, so two settings differ from the base. The unusable key must still
    // give a single error and keep the release from being checked as a rotation.
    bad_key.values.versionUrl = "https://updates.example.com/v2/version.json";
    findings = installed_settings_findings(settings(), bad_key, rotation);
    // One finding for the one fact.
    EXPECT_EQ(ids_at(findings, Finding::error).size(), 1u);
    EXPECT_FALSE(rotation);

    // A new versionUrl with a mistyped key name cannot happen here (the
    // updater would not load it); a new URL alone is a rotation to check.
    InstalledSettings moved = same;
    // The base holds a text that is no key, so this changes the key along with the URL, and the
    // new key has to be a real one to pass.
    moved.values.publicKey = public_key();
    moved.values.versionUrl = "https://updates.example.com/v2/version.json";
    findings = installed_settings_findings(settings(), moved, rotation);
    EXPECT_TRUE(ids_at(findings, Finding::error).empty());
    EXPECT_EQ(ids_at(findings, Finding::note), std::vector<std::string>{"step3.settings.new"});
    // True only for this case: the settings load, they differ, and the new key is usable. The
    // change is reported as a note, not as an error.
    EXPECT_TRUE(rotation);
    EXPECT_TRUE(settings_differ(settings(), moved.values));
    // Two separately built copies, so equality must come from the values they hold.
    EXPECT_FALSE(settings_differ(settings(), settings()));
}

}  // namespace
