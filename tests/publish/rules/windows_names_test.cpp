// Names as Windows compares them, and the settings and versions that the
// comparison turns into mistakes. (Pure decisions: they hold on Linux too,
// where the publisher's tool also runs.)

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "publish/rules/settings.h"
#include "publish/rules/windows_names.h"

namespace {

// Letter case is folded beyond ASCII and trailing dots and blanks are dropped, so "updater.exe . "
// is "updater.exe". Names made of dots alone are the exception: dropping their dots would make
// ".", ".." and the empty name equal, and the last two rows demand that they stay apart. The
// Chinese pair differs in its last byte only, which no folding may hide.
TEST(WindowsNames, OneFolderForNamesWindowsTakesAsOne) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"updater.exe", "UPDATER.EXE", true},
        {"updater.exe", "updater.exe.", true},
        {"updater.exe", "updater.exe . ", true},
        {"1.4", "1.4 ", true},
        {"1.4", "1.4..", true},
        {"1.4-RC", "1.4-rc", true},
        {"d\xc3\xa9mo", "D\xc3\x89MO", true},                            // démo, DÉMO
        {"\xd0\xb2\xd0\xb5\xd1\x80", "\xd0\x92\xd0\x95\xd0\xa0", true},  // вер, ВЕР
        {"\xce\xb1", "\xce\x91", true},                                  // α, Α
        {"\xc4\x9b", "\xc4\x9a", true},                                  // ě, Ě
        {"\xc5\x82", "\xc5\x81", true},                                  // ł, Ł
        {" 1.4", "1.4", false},                                          // a leading blank stays
        {"1.4", "1.40", false},
        {"V1.4", "1.4", false},
        {"1.4", "1.4.0", false},
        {"\xe7\x89\x88", "\xe7\x89\x89", false},
        {".", "", false},
        {"..", ".", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_windows_name(c.a, c.b), c.same) << c.a << " | " << c.b;
        // The comparison has to be symmetric, so each row is asked in both directions with the
        // same answer expected.
        EXPECT_EQ(same_windows_name(c.b, c.a), c.same) << c.b << " | " << c.a;
    }
}

// Sorts two spellings of a version by whether Windows would give them one folder, and if so, why.
// A trailing dot or blank outranks letter case: "1.4-rc" against "1.4-RC " differs in both ways
// and is reported as same_folder_trail. same_folder_case therefore means that case is the only
// difference.
TEST(WindowsNames, VersionSpellingIsTheSameFromEitherSide) {
    const struct {
        const char* server;
        const char* installed;
        VersionSpelling spelling;
    } cases[] = {
        {"1.4", "1.4", VersionSpelling::identical},
        {"1.4", "1.5", VersionSpelling::different},
        {"1.4", "1.4.0", VersionSpelling::different},
        {"1.4", "V1.4", VersionSpelling::different},  // cannot be told from an older version
        {"1.4", "1.4 ", VersionSpelling::same_folder_trail},
        {"1.4 ", "1.4", VersionSpelling::same_folder_trail},
        {"1.4", "1.4.", VersionSpelling::same_folder_trail},
        {"1.4.", "1.4", VersionSpelling::same_folder_trail},
        {"1.4-rc", "1.4-RC ", VersionSpelling::same_folder_trail},
        {"1.4-rc", "1.4-RC", VersionSpelling::same_folder_case},
        {"1.4-RC", "1.4-rc", VersionSpelling::same_folder_case},
    };
    for (const auto& c : cases) {
        // The server's spelling goes first and the installed one second. Rows such as "1.4 " and
        // "1.4" appear in both orders because the trail may be on either side.
        EXPECT_EQ(version_spelling(c.server, c.installed), c.spelling)
            << "\"" << c.server << "\" | \"" << c.installed << "\"";
    }
}

TEST(WindowsNames, RefusesSettingsThatNameTheUpdatersOwnFile) {
    const struct {
        const char* what;
        // Setting names with their values, in the order they are examined: with both patch and app
        // at fault, the message is about patch.
        std::vector<std::pair<std::string, std::string>> paths;
        std::string updater_name, updater_dir;
        const char* reason;  // empty: no problem
    } cases[] = {
        {"the usual settings",
         {{"currentVersion", "current.json"},
          {"patchVersion", "patch.json"},
          {"tmpPatch", "tmp.exe"},
          {"patch", "patch.exe"},
          {"app", "..\\app\\demo.exe"}},
         "updater.exe",
         "",
         ""},
        {"patch is the updater",
         {{"patch", "updater.exe"}},
         "updater.exe",
         "",
         "patch \"updater.exe\" names the updater's own file updater.exe"},
        {"patch in another letter case",
         {{"patch", "Updater.EXE"}},
         "updater.exe",
         "",
         "find it in use and end with -1"},
        {"app with a trailing dot",
         {{"app", "updater.exe."}},
         "updater.exe",
         "",
         "start the updater again instead of the application"},
        {"app with a trailing blank",
         {{"app", "updater.exe "}},
         "updater.exe",
         "",
         "app \"updater.exe \" names"},
        {"tmpPatch through . and ..",
         {{"tmpPatch", ".\\sub\\..\\updater.exe"}},
         "updater.exe",
         "",
         "tmpPatch"},
        {"patchVersion with slashes",
         {{"patchVersion", "./updater.exe"}},
         "updater.exe",
         "",
         "patchVersion"},
        {"currentVersion",
         {{"currentVersion", "UPDATER.exe"}},
         "updater.exe",
         "",
         "first installation"},
        {"another updater name", {{"app", "launch.exe"}}, "Launch.exe", "", "app \"launch.exe\""},
        {"the default name under another updater name",
         {{"app", "updater.exe"}},
         "launch.exe",
         "",
         ""},
        {"another folder's file of that name",
         {{"app", "bin\\updater.exe"}},
         "updater.exe",
         "",
         ""},
        {"out of the folder and back, with the folder known",
         {{"app", "..\\BIN\\updater.exe"}},
         "updater.exe",
         "program\\bin\\",
         "app"},
        {"out of the folder and into another",
         {{"app", "..\\app\\updater.exe"}},
         "updater.exe",
         "program\\bin\\",
         ""},
        {"the first problem is said",
         {{"patch", "updater.exe"}, {"app", "updater.exe"}},
         "updater.exe",
         "",
         "patch"},
    };
    for (const auto& c : cases) {
        const std::string problem = diagnose_updater_file(c.paths, c.updater_name, c.updater_dir);
        // No problem needs its own comparison: find("") succeeds at position 0 of any text, so the
        // search below would pass whatever was reported.
        if (c.reason[0] == '\0') {
            EXPECT_EQ(problem, "") << c.what;
        } else {
            // A part of the message is enough, so a row can pin the setting's name or the
            // consequence without fixing the whole wording.
            EXPECT_NE(problem.find(c.reason), std::string::npos) << c.what << ": " << problem;
        }
    }
}

// config and pack resolve the settings' folders with the one resolver, so a
// versionsDir that differs from the updater's folder only in the case of a
// Greek or Cyrillic letter is that folder to both (it was two folders to
// config, which folded ASCII only).
TEST(WindowsNames, SettingsFoldersFoldLetterCaseBeyondAscii) {
    // versions_dir and updater_dir both start at the installation root, not at each other. That is
    // why "PROGRAM\BIN" is the updater's own folder and "..\.." leads out of the root, although
    // two steps up from "program\bin\" would only reach it.
    const struct {
        const char* versions_dir;
        const char* updater_dir;
        // Being the updater's folder and holding it are separate messages: the Cyrillic row names
        // just the parent of "bin", the Greek row the folder itself, with a trailing dot to drop
        // as well.
        const char* problem;  // part of the message, or "" for none
    } cases[] = {
        {"PROGRAM\\BIN", "program\\bin\\", "is the updater's own folder"},
        {"\xD0\x9F\xD0\xA0\xD0\x9E\xD0\x93", "\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB3\\bin\\",
         "holds the updater's folder"},
        {"\xCE\xA9\\bin.", "\xCF\x89\\bin\\", "is the updater's own folder"},
        {"versions", "program\\bin\\", ""},
        {"..\\..", "program\\bin\\", "leads out of the installation root"},
        {"versions", "program\\", "is not two folders below the installation root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.versions_dir);
        const std::string problem = diagnose_versions_dir(c.versions_dir, c.updater_dir);
        // As with any search for a part, an empty one would be found in every message, so these
        // rows ask for an empty answer instead.
        if (std::string(c.problem).empty()) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        }
    }
    // The depth rule alone, without a versions folder: exactly two folders pass, and the three of
    // "a\b\c" are refused as the single "program\" is above.
    EXPECT_EQ(diagnose_updater_dir("program\\bin\\"), "");
    EXPECT_NE(diagnose_updater_dir("a\\b\\c").find("not two folders below"), std::string::npos);
}

TEST(WindowsNames, UpdaterNameIsOneFileName) {
    // Either slash or a drive's colon makes it a path rather than a name, and " . " has nothing
    // left once its blanks and dot are dropped.
    for (const char* bad : {"", "bin\\updater.exe", "a/b.exe", "c:updater.exe", ".", "..", " . "})
        EXPECT_NE(diagnose_updater_name(bad), "") << "\"" << bad << "\"";
    // Blanks inside the name and characters beyond ASCII are allowed.
    for (const char* good : {"updater.exe", "Launch Demo.exe", "\xe6\x9b\xb4\xe6\x96\xb0.exe"})
        EXPECT_EQ(diagnose_updater_name(good), "") << good;
}

TEST(WindowsNames, AbsoluteSettingPaths) {
    // "\versions\" has no drive and "c:versions\" is relative to the current folder of drive C,
    // yet both count as absolute: neither can be appended to another folder.
    for (const char* absolute :
         {"C:\\versions\\", "\\versions\\", "/versions/", "\\\\server\\v\\", "c:versions\\"})
        EXPECT_TRUE(is_absolute_setting_path(absolute)) << absolute;
    // Paths that begin with dots are relative however far they climb, and so is the empty setting.
    for (const char* relative : {"versions\\", "..\\..\\versions\\", ".\\v\\", ""})
        EXPECT_FALSE(is_absolute_setting_path(relative)) << relative;
}

}  // namespace
