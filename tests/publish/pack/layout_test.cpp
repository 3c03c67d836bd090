// What `updater-publish pack` decides before it builds: the plan of what an
// installer writes, taken from the settings, and what it refuses (the
// layout's name checks, the version carry rule). What the installers do when
// they run is shown under Wine by pack_flow_test.py; the script itself in
// nsis_script_test.cpp.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pack_values.h"
#include "publish/cli/publish.h"
#include "publish/pack/layout.h"
#include "publish_run.h"
#include "temp_dir.h"
#include "utf8_files.h"

namespace {

using test_support::TempDir;
using pack_test::first_values;
using pack_test::update_values;

// Keeps the kind and the path of a plan entry and drops source and content, so one comparison pins
// both the set of entries and their order, and a failure prints as readable pairs. The tests look
// at source and content on their own.
std::vector<std::pair<char, std::string>> entries_of(const std::vector<PlanEntry>& plan) {
    std::vector<std::pair<char, std::string>> entries;
    for (const PlanEntry& entry : plan)
        entries.emplace_back(entry.kind == PlanEntry::Kind::folder ? 'D' : 'F', entry.path);
    return entries;
}

// The paths are relative to the updater's folder, which lies two levels below the installation
// root here: the versions folder is reached as ..\..\versions. Order matters as much as content,
// because the installer works through the plan line by line and a file needs its folder made
// first.
TEST(PackPlan, TheUpdateLaysOutTheFolderFromTheSettings) {
    const std::vector<PlanEntry> plan = pack_plan(update_values());
    // Folders before the files in them; the main executable under app's name
    // beside the updater and under the updater's name in the version's
    // folder; currentVersion last.
    const std::vector<std::pair<char, std::string>> expected = {
        {'F', "demo.exe"},
        {'D', "data"},
        {'F', "data\\x.txt"},
        {'D', "..\\..\\versions"},
        {'D', "..\\..\\versions\\2.0"},
        {'F', "..\\..\\versions\\2.0\\updater.exe"},
        {'D', "..\\..\\versions\\2.0\\data"},
        {'F', "..\\..\\versions\\2.0\\data\\x.txt"},
        {'F', "current.json"},
    };
    EXPECT_EQ(entries_of(plan), expected);
    // Entries 0 and 5 come from the same source: the main executable is planned twice, once as
    // demo.exe beside the updater and once as updater.exe in the folder of version 2.0.
    EXPECT_EQ(plan[0].source, "/src/v2/app-2.0.exe");
    EXPECT_EQ(plan[5].source, "/src/v2/app-2.0.exe");
    EXPECT_EQ(plan[2].source, "/src/v2/data/x.txt");
    // The last entry has no file behind it. Its source is empty and its bytes travel in content,
    // which must equal what version_document makes of the same version.
    EXPECT_EQ(plan.back().source, "");
    EXPECT_EQ(plan.back().content, version_document("2.0"));
}

// The two optional sources add entries near the end without disturbing the rule that
// currentVersion comes last. The entries are counted from the back, so the number of packed files
// in front of them does not matter.
TEST(PackPlan, NewSettingsAndUpdaterComeJustBeforeCurrentVersion) {
    PackValues values = update_values();
    values.updater_source = "/src/new-updater.exe";
    values.config_source = "/src/next.cfg";
    const std::vector<PlanEntry> plan = pack_plan(values);
    // An assertion that stops the test, because size() is unsigned: with fewer than three entries,
    // size() - 3 would wrap around to a huge index.
    ASSERT_GE(plan.size(), 3u);
    EXPECT_EQ(plan[plan.size() - 3].path, "updater.exe");
    EXPECT_EQ(plan[plan.size() - 3].source, "/src/new-updater.exe");
    EXPECT_EQ(plan[plan.size() - 2].path, "updater.cfg");
    EXPECT_EQ(plan[plan.size() - 2].source, "/src/next.cfg");
    EXPECT_EQ(plan.back().path, "current.json");
}

TEST(PackPlan, TheFirstInstallerPlacesTheUpdaterSettingsAndIcon) {
    PackValues values = first_values();
    values.updater_dir = "app\\bin\\";
    values.settings.app = "..\\demo.exe";
    values.settings.versionsDir = "data\\versions\\";
    values.icon = "/src/demo.ico";
    // The values are changed by hand above, so they must first pass the refusal rules. A plan made
    // from values the command would refuse would show nothing.
    ASSERT_EQ(pack_problem(values), "");
    const auto entries = entries_of(pack_plan(values));
    for (const std::pair<char, std::string>& entry :
         std::vector<std::pair<char, std::string>>{{'F', "..\\demo.exe"},
                                                   {'F', "updater.exe"},
                                                   {'F', "updater.cfg"},
                                                   {'F', "..\\..\\app.ico"},
                                                   {'D', "..\\..\\data\\versions\\1.0"},
                                                   {'F', "current.json"}}) {
        // Looks for each entry without fixing its place, so a reordering in the middle of the plan
        // does not break this test. The place of current.json is checked separately below. The
        // icon arrives as app.ico whatever its source file is called.
        EXPECT_NE(std::find(entries.begin(), entries.end(), entry), entries.end()) << entry.second;
    }
    EXPECT_EQ(entries.back().second, "current.json");
    const auto top = first_install_entries(values);
    const std::vector<std::pair<std::string, bool>> expected = {
        {"app", true}, {"data", true}, {"app.ico", false}};
    EXPECT_EQ(top, expected);
}

// A line is the kind letter, a six-digit number, the path and CR LF. Texts such as $%PATH% and
// ${U+22} must come through unchanged: the plan is data read at run time, so escaping them as in
// the script would give wrong file names.
TEST(PackPlan, ThePlanIsUtf16LinesTheInstallerReads) {
    const std::vector<PlanEntry> plan = {
        {PlanEntry::Kind::folder, "d\xc3\xa9", "", ""},
        {PlanEntry::Kind::file, "d\xc3\xa9\\$%PATH%${U+22}\xf0\x9f\x98\x80", "/s", ""},
    };
    // Writes the low byte of a unit first, so the expected bytes are little-endian on any machine.
    // U+00E9 gives E9 00, and U+1F600 is two units, D83D DE00, which give 3D D8 00 DE. No byte
    // order mark is expected in front.
    const auto utf16 = [](const std::u16string& text) {
        std::string bytes;
        for (const char16_t unit : text) {
            bytes += static_cast<char>(unit & 0xFF);
            bytes += static_cast<char>(unit >> 8);
        }
        return bytes;
    };
    const std::string first = utf16(u"D 000001 d\u00e9\r\n");
    const std::string second = utf16(u"F 000002 d\u00e9\\$%PATH%${U+22}\U0001F600\r\n");
    EXPECT_EQ(plan_text(plan, false), first + second);
    // The flag turns the order of the lines around but leaves their numbers alone: 000002 now
    // comes first. A number therefore names a plan entry, not a line. Reversed, a full plan begins
    // with currentVersion, which the installer's undo list needs as its first entry.
    EXPECT_EQ(plan_text(plan, true), second + first);
    // The argument counts from zero and the text from one, so index 41 gives 000042.
    EXPECT_EQ(plan_number(0), "000001");
    EXPECT_EQ(plan_number(41), "000042");
}

TEST(PackPlan, TheVersionAsAsciiJson) {
    const std::pair<std::string, std::string> cases[] = {
        {"2.0", "\"2.0\""},
        {"2.0-\xC3\xA9", "\"2.0-\\u00e9\""},
        {"\xE7\x94\xA8", "\"\\u7528\""},
        // Beyond the basic plane: a surrogate pair, as JSON readers take it.
        {"v\xF0\x9F\x98\x80", "\"v\\ud83d\\ude00\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\t", "\"tab\\u0009\""},
        {"del\x7f", "\"del\\u007f\""},
        {"$x", "\"$x\""},
        // Not UTF-8: nothing the updater could compare with.
        {"bad\xC3", ""},
        {"\xC0\xAF", ""},
        {"\xED\xA0\x80", ""},
    };
    // An empty result means failure and cannot be mistaken for a literal, since even an empty
    // version would carry its two quotes. The three refused inputs are a sequence cut short, an
    // overlong form and an encoded surrogate.
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(json_ascii_literal(text), expected);
    }
}

TEST(PackProblem, TheVersionCarryRule) {
    // Carried byte for byte into the updater's comparison, current.json
    // (\\u escapes), the version's folder (UTF-16) and ProductVersion (a
    // string makensis reads, never expands).
    for (const std::string& version : std::vector<std::string>{"2.0", "2.$%SECRET_TOKEN%", "${U+49}NSTDIR", "$INSTDIR", "2.0-\xC3\xA9 \xE7\x94\xA8",
          "it's `q`", "v\xF0\x9F\x98\x80", std::string(64, '7')}) {
        // These must pass although they look dangerous to a script: dollar signs, defines and
        // quotes are escaped later and are no reason to refuse. The 64 sevens sit exactly on the
        // length limit, and the refused list holds 65.
        SCOPED_TRACE(version);
        EXPECT_EQ(version_carry_problem(version), "");
    }
    // Each version is paired with a fragment of the message, so the wording around it may change,
    // but the reason given must be the right one. 2\0 and 2"0 are both unusable, yet they have to
    // be reported by different rules.
    const std::pair<std::string, const char*> refused[] = {
        {"", "would be refused"},
        {"2.0\n", "would be refused"},
        {"2\\0", "would be refused"},
        {"2.0 ", "ends with a blank"},
        {" 2.0", "begins with a blank"},
        {"2.0\xC3", "not UTF-8"},
        {"\xED\xA0\x80", "not UTF-8"},
        {"2\"0", "Windows refuses"},
        {"2*0", "Windows refuses"},
        {"2\xC2\x85", "control character"},
        {"NUL", "device"},
        {std::string(65, '7'), "longer than 64"},
    };
    for (const auto& [version, says] : refused) {
        SCOPED_TRACE(version);
        const std::string problem = version_carry_problem(version);
        EXPECT_NE(problem.find(says), std::string::npos) << problem;
    }
}

// Device names count in any letter case and with any extension, so con.txt and lpt1.log are
// refused as well as CON. In aux .x the blank before the dot does not save the name.
TEST(WindowsNames, WhatWindowsCannotHold) {
    for (const std::string name :
         {"a<b",      "a>b",  "a:b",    "a\"b",  "a|b", "a?b",     "a*b",
          "a/b",      "a\\b", "tail.",  "tail ", "CON", "con.txt", "Nul",
          "lpt1.log", "COM9", "aux .x", "",      ".",   "..",      "c\x01", "bad\xC3"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(windows_name_problem(name), "");
    }
    // The counterpart, which keeps the check from being too strict. con1 and console.txt merely
    // begin like a device, a leading dot is fine, and dollar signs, percent signs and braces are
    // ordinary characters in a Windows file name.
    for (const std::string name : {"app.exe", "2.0", "con1", "console.txt", ".hidden", "a b",
                                   "\xC3\xA9t\xC3\xA9", "$EXEDIR", "it's", "zz${U+22} -17", "$%PATH%.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(windows_name_problem(name), "");
    }
}

TEST(PackProblem, RefusesWhatWouldNotInstallRight) {
    // A case is a change to good values plus a fragment of the expected message. The lambdas
    // capture nothing, which is what lets them convert to plain function pointers.
    struct Case {
        const char* what;
        void (*change)(PackValues&);
        const char* says;
    };
    const Case cases[] = {
        {"trailing dot", [](PackValues& v) { v.version = "2.0."; }, "ends with a dot"},
        {"leading blank", [](PackValues& v) { v.version = " 2.0"; }, "begins with a blank"},
        {"quote in version", [](PackValues& v) { v.version = "2\"0"; }, "Windows refuses"},
        {"star in version", [](PackValues& v) { v.version = "2*"; }, "Windows refuses"},
        {"device version", [](PackValues& v) { v.version = "CON"; }, "device"},
        {"empty version", [](PackValues& v) { v.version = ""; }, "would be refused"},
        {"backslash", [](PackValues& v) { v.version = "2\\0"; }, "would be refused"},
        {"not UTF-8", [](PackValues& v) { v.version = "2.0\xC3"; }, "not UTF-8"},
        {"a file name not UTF-8", [](PackValues& v) { v.files[1].relative = "data\\\xff.txt"; },
         "not UTF-8"},
        {"the installer's own folder",
         [](PackValues& v) {
             v.files.push_back({"/src/v2/x", "PACK-INSTALL\\1\\journal"});
         },
         "working folder"},
        {"a path too long for Windows",
         [](PackValues& v) {
             // Either name is short enough by itself, and together with the separator they make
             // 150 + 1 + 60 = 211 characters, still below 260. The refusal thus depends on
             // counting more than the packed path alone.
             v.files.push_back({"/src/v2/x", std::string(150, 'a') + "\\" + std::string(60, 'b')});
         },
         "Windows' 260"},
        {"no main executable", [](PackValues& v) { v.exe = "other.exe"; }, "holds no file"},
        {"colon in a file", [](PackValues& v) { v.files[1].relative = "data\\x:y.txt"; },
         "Windows refuses"},
        {"trailing blank folder", [](PackValues& v) { v.files[1].relative = "data \\x.txt"; },
         "ends with a blank"},
        {"two spellings of one file",
         [](PackValues& v) {
             // Differs from the packed data\x.txt in letter case alone. Windows would write both
             // to one place, so the second would silently replace the first.
             v.files.push_back({"/src/v2/DATA/X.TXT", "DATA\\X.TXT"});
         },
         "same file"},
        {"a file under app's name",
         [](PackValues& v) {
             v.files.push_back({"/src/v2/demo.exe", "Demo.exe"});
         },
         "same file"},
        {"a file under the updater's name",
         [](PackValues& v) {
             v.files.push_back({"/src/v2/updater.exe", "updater.exe"});
         },
         "would overwrite the updater"},
        {"the settings file",
         [](PackValues& v) {
             v.files.push_back({"/src/v2/updater.cfg", "updater.cfg"});
         },
         "would overwrite the settings"},
        {"currentVersion",
         [](PackValues& v) {
             v.files.push_back({"/src/v2/current.json", "current.json"});
         },
         "would overwrite currentVersion"},
        {"the staged package",
         [](PackValues& v) {
             v.files.push_back({"/src/v2/patch.exe", "PATCH.EXE"});
         },
         "would overwrite patch"},
        {"app outside the root", [](PackValues& v) { v.settings.app = "..\\..\\..\\demo.exe"; },
         "outside the installation root"},
        {"patch above the updater", [](PackValues& v) { v.settings.patch = "..\\patch.exe"; },
         "climbs out"},
        {"versionsDir at the root", [](PackValues& v) { v.settings.versionsDir = ".\\"; },
         "installation root itself"},
        {"bad updater name", [](PackValues& v) { v.updater_name = "up|date.exe"; },
         "Windows refuses"},
        {"first: updater one level down",
         [](PackValues& v) {
             // The loop hands in update values, so a case about the first installer replaces the
             // whole object before making its own change.
             v = first_values();
             v.updater_dir = "bin\\";
         },
         "two folders below"},
        {"first: versionsDir the updater's folder",
         [](PackValues& v) {
             v = first_values();
             v.settings.versionsDir = "program\\";
         },
         "holds the updater's folder"},
        {"a publisher with all three quotes",
         [](PackValues& v) { v.publisher = "a\"b'c`d"; }, "all three quote characters"},
        {"an update's name with all three quotes",
         [](PackValues& v) { v.name = "a\"b'c`d"; }, "all three quote characters"},
        {"first: a name Windows cannot hold",
         [](PackValues& v) {
             // A colon matters here because the first installer makes its default folder from this
             // name. The two quote cases above are about something else: a text with all three
             // quote characters cannot be written as an NSIS string.
             v = first_values();
             v.name = "Demo: App";
         },
         "installation folder"},
    };
    // The unchanged values must pass. Otherwise a refusal below could come from the starting
    // values and not from the change under test.
    EXPECT_EQ(pack_problem(update_values()), "");
    EXPECT_EQ(pack_problem(first_values()), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so changes do not add up and the message found belongs to a
        // single fault.
        PackValues values = update_values();
        c.change(values);
        const std::string problem = pack_problem(values);
        EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
    }
}

using Outcome = test_support::PublishOutcome;
using test_support::run;

// The command itself, up to running makensis: what it refuses, and that it
// finds the folder's files by their UTF-8 names on this platform.
TEST(PackCommand, RefusesBeforeBuildingAndSaysWhenMakensisIsMissing) {
    TempDir dir;
    const std::string settings = dir.file("updater.cfg");
    // The settings are written by the command's own config step, so pack reads a real file. If
    // this fails, the cases below would fail for the wrong reason, hence the assertion on its exit
    // code.
    const Outcome config = run({"config",
                                "--app-name",
                                "Demo",
                                "--current-version",
                                "current.json",
                                "--patch-version",
                                "patch.json",
                                "--tmp-patch",
                                "tmp.exe",
                                "--patch",
                                "patch.exe",
                                "--app",
                                "demo.exe",
                                "--versions-dir",
                                "versions\\",
                                "--version-url",
                                "https://updates.example.test/version.json",
                                "--public-key",
                                std::string(PUBLISH_FIXTURES) + "/rsa2048.pub",
                                "--out",
                                settings});
    ASSERT_EQ(config.code, 0) << config.err;
    const std::string folder = dir.file("v2 \xC3\xA9 \xE7\x94\xA8");
    // u8path tells the library that the bytes are UTF-8. A plain narrow string would be read in
    // the system's code page on Windows, and the folder would get another name than the one passed
    // to --from.
    std::filesystem::create_directory(std::filesystem::u8path(folder));
    const std::string exe = "\xC3\xA4pp \xE7\x94\xA8.exe";
    {
        // The inner block closes the file before pack looks at it. Two bytes are enough, since no
        // case gets as far as building.
        auto file = files::output(folder + "/" + exe, std::ios::binary);
        file << "MZ";
    }
    const std::string out = dir.file("demo-2.0.exe");
    const Arguments base = {"pack", "--config", settings, "--version", "2.0", "--from",
                            folder, "--exe",    exe,      "--out",     out};

    EXPECT_EQ(run({"pack", "--help"}).code, 0);
    struct Case {
        Arguments change;
        int code;
        const char* says;
    };
    const Case cases[] = {
        {{"--version", "2.0 "}, 1, "ends with a blank"},
        {{"--exe", "other.exe"}, 1, "holds no file"},
        {{"--config", dir.file("none.cfg")}, 1, "cannot read the settings"},
        {{"--from", dir.file("none")}, 1, "not a folder"},
        {{"--makensis", dir.file("no-makensis")}, 1, "install NSIS"},
    };
    // A change is an option and its value. An option already in base gets the new value in place;
    // --makensis is not in base, so the pair is appended. That last case gets past the settings,
    // the folder and the executable, and so shows that their UTF-8 names were found.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        Arguments args = base;
        const auto found = std::find(args.begin(), args.end(), c.change[0]);
        if (found == args.end()) {
            args.insert(args.end(), c.change.begin(), c.change.end());
        } else {
            *(found + 1) = c.change[1];
        }
        const Outcome outcome = run(args);
        EXPECT_EQ(outcome.code, c.code) << outcome.err;
        EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
        // A refusal must leave neither the finished installer nor the .building file beside it, so
        // a failed run cannot be taken for a result.
        EXPECT_FALSE(test_support::file_exists(out));
        EXPECT_FALSE(test_support::file_exists(out + ".building"));
    }
}

}  // namespace
