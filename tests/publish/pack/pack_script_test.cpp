// The NSIS script of `updater-publish pack` as a value: escaping, the
// layout taken from the settings, the order that keeps currentVersion right,
// and the names Windows cannot hold. What the installers do when they run is
// shown under Wine by pack_flow_test.py.

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "publish/pack/pack_script.h"
#include "publish/cli/publish.h"
#include "publish_run.h"
#include "temp_dir.h"
#include "utf8_files.h"

namespace {

using test_support::TempDir;

// The values are matched to the fields by position, and seven strings in a row compile in any
// order, so a swapped pair shows up only in failing tests. Later tests change the sixth as app,
// the fifth as patch and the last as versionsDir, which ends in a backslash here.
PackSettings demo_settings() {
    return {"Demo", "current.json", "patch.json", "tmp.exe", "patch.exe", "demo.exe", "versions\\"};
}

PackValues update_values(const std::string& version = "2.0") {
    PackValues values;
    values.settings = demo_settings();
    values.version = version;
    values.files = {{"/src/v2/app-2.0.exe", "app-2.0.exe"}, {"/src/v2/data/x.txt", "data\\x.txt"}};
    values.exe = "app-2.0.exe";
    values.out_file = "/out/demo-2.0.exe";
    return values;
}

// Starts from the update's values, so the files are the same two and app-2.0.exe is still the main
// executable, though the version is 1.0. Setting first selects the installer that also carries the
// updater and its settings.
PackValues first_values() {
    PackValues values = update_values("1.0");
    values.first = true;
    values.updater_source = "/src/updater.exe";
    values.config_source = "/src/updater.cfg";
    values.name = "Demo App";
    values.publisher = "Example Ltd";
    return values;
}

// Strips leading blanks so that tests compare instructions whatever their indentation. Empty lines
// are kept, so an index or a fixed offset counts real script lines.
std::vector<std::string> lines_of(const std::string& script) {
    std::vector<std::string> lines;
    std::istringstream stream(script);
    for (std::string line; std::getline(stream, line);) {
        const std::size_t start = line.find_first_not_of(' ');
        // A line of blanks alone gives npos, and substr would throw on it, so it becomes an empty
        // string.
        lines.push_back(start == std::string::npos ? "" : line.substr(start));
    }
    return lines;
}

// Compares whole lines, so an instruction with an extra argument or other quoting does not count
// as present.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Gives the first match, or lines.size() when there is none. Callers must compare the result with
// the size before they use it as an index; some tests use that same value to prove a line absent.
std::size_t index_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

// Searching with rfind from position 0 can match at the start alone, so this is a prefix test.
// Like index_of, it returns lines.size() when nothing matches.
std::size_t last_index_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::size_t found = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0) found = i;
    }
    return found;
}

// The lines between "Section" (or "Section \"Uninstall\"") and "SectionEnd".
std::vector<std::string> section(const std::vector<std::string>& lines, const std::string& head) {
    // The head is matched as a whole line, so "Section" does not find the uninstaller's section.
    // An unknown head gives start equal to the size, the loop does not run and the body is empty.
    const std::size_t start = index_of(lines, head);
    std::vector<std::string> body;
    for (std::size_t i = start + 1; i < lines.size() && lines[i] != "SectionEnd"; ++i) {
        // Script comments are left out, so the tests that look a fixed number of lines before or
        // after an instruction do not break when a comment is added to the script.
        if (lines[i].rfind(";", 0) != 0) body.push_back(lines[i]);
    }
    return body;
}

TEST(NsisStrings, RuntimeTextIsEscapedForTheInstaller) {
    const std::pair<std::string, std::string> cases[] = {
        {"2.0", "\"2.0\""},
        {"a$b", "\"a$$b\""},
        {"$EXEDIR", "\"$$EXEDIR\""},
        {"${DEFINE}", "\"$${DEFINE}\""},
        {"say \"hi\"", "\"say $\\\"hi$\\\"\""},
        {"line\r\nnext\ttab", "\"line$\\r$\\nnext$\\ttab\""},
        {"C:\\dir\\", "\"C:\\dir\\\""},
        {"\xC3\xA9 \xE7\x94\xA8", "\"\xC3\xA9 \xE7\x94\xA8\""},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(nsis_runtime_string(text), expected);
    }
}

// An empty result means that the text cannot be written at all: it holds all three quote
// characters, or a line break. Otherwise the double quote is tried first, then the single quote,
// then the backtick, so a path with both ' and " ends up in backticks.
TEST(NsisStrings, CompileTimeTextNeverExpands) {
    const std::pair<std::string, std::string> cases[] = {
        {"/src/v2/app.exe", "\"/src/v2/app.exe\""},
        // makensis expands ${...} and leaves $$ as it is here: $ becomes ${U+24}.
        {"/src/$HOME/${NSISDIR}", "\"/src/${U+24}HOME/${U+24}{NSISDIR}\""},
        // A quote in a path picks another quote character.
        {"/src/say \"hi\"/a", "'/src/say \"hi\"/a'"},
        {"/src/it's \"x\"/a", "`/src/it's \"x\"/a`"},
        {"2.0-\xC3\xA9", "\"2.0-\xC3\xA9\""},
        {"all \" ' ` three", ""},
        {"line\nbreak", ""},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(nsis_compile_string(text), expected);
    }
}

// The result is pure ASCII, so it reads the same in any code page. For U+1F600, subtracting
// 0x10000 leaves 0xF600: the upper ten bits 0x3D give d83d and the lower ten 0x200 give de00. The
// last three cases are a cut-off sequence, an overlong slash and an encoded surrogate. A dollar is
// left alone because escaping for NSIS is a separate step.
TEST(NsisStrings, TheVersionAsAsciiJson) {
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
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(json_ascii_literal(text), expected);
    }
}

// Windows holds this version as four 16-bit numbers. Reading stops at the first character that
// fits no number, absent parts become 0, parts after the fourth are dropped and large ones are
// capped: 99999.1 gives 65535.1.0.0, and v2 gives all zeros.
TEST(NsisStrings, NumericProductVersionFromTheLeadingNumbers) {
    const std::pair<std::string, std::string> cases[] = {
        {"2.0", "2.0.0.0"},          {"1.2.3.4.5", "1.2.3.4"},   {"10.20-beta", "10.20.0.0"},
        {"v2", "0.0.0.0"},           {"99999.1", "65535.1.0.0"}, {"3.", "3.0.0.0"},
        {"2.0-\xC3\xA9", "2.0.0.0"},
    };
    for (const auto& [version, expected] : cases) {
        SCOPED_TRACE(version);
        EXPECT_EQ(numeric_product_version(version), expected);
    }
}

// The check is for a single name, not a path, so both slashes are refused. Device names count in
// any case and with an extension, and "aux .x" shows that a blank before the dot does not hide
// one.
TEST(WindowsNames, WhatWindowsCannotHold) {
    for (const std::string name :
         {"a<b",      "a>b",  "a:b",    "a\"b",  "a|b", "a?b",     "a*b",
          "a/b",      "a\\b", "tail.",  "tail ", "CON", "con.txt", "Nul",
          "lpt1.log", "COM9", "aux .x", "",      ".",   "..",      "c\x01"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(windows_name_problem(name), "");
    }
    // Near misses that must pass: con1 and console.txt merely begin like a device, and a leading
    // dot is allowed though "." alone is not. $EXEDIR is a valid file name; keeping it from
    // expanding is left to the escaping.
    for (const std::string name : {"app.exe", "2.0", "con1", "console.txt", ".hidden", "a b",
                                   "\xC3\xA9t\xC3\xA9", "$EXEDIR", "it's"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(windows_name_problem(name), "");
    }
}

TEST(PackScript, IsUnicodeUtf8WithByteOrderMarkAndRunsAsTheUser) {
    const std::string script = pack_script(update_values());
    ASSERT_EQ(script.compare(0, 3, "\xEF\xBB\xBF"), 0);
    // The mark is cut off before splitting, or it would stick to the first line and that line
    // would not equal "Unicode true". The assertion above makes sure that exactly those three
    // bytes are removed.
    const auto lines = lines_of(script.substr(3));
    EXPECT_EQ(lines.front(), "Unicode true");
    EXPECT_TRUE(has_line(lines, "RequestExecutionLevel user"));
    EXPECT_TRUE(has_line(lines, "SilentInstall normal"));
    EXPECT_TRUE(has_line(lines, "AutoCloseWindow true"));
    EXPECT_TRUE(has_line(lines, "OutFile \"/out/demo-2.0.exe\""));
    EXPECT_TRUE(has_line(lines, "VIProductVersion \"2.0.0.0\""));
    EXPECT_TRUE(has_line(lines, "VIAddVersionKey \"ProductVersion\" \"2.0\""));
    // It asks nothing: no page but the progress, no reboot that needs rights.
    for (const std::string& line : lines) {
        // For a line without the text, find and rfind return npos, which satisfies all three
        // checks.
        EXPECT_EQ(line.find("REBOOTOK"), std::string::npos) << line;
        EXPECT_NE(line.rfind("Page directory", 0), 0u) << line;
        EXPECT_NE(line.rfind("Page license", 0), 0u) << line;
    }
}

TEST(PackScript, TheUpdateLaysOutTheFolderFromTheSettings) {
    const auto lines = lines_of(pack_script(update_values()));
    EXPECT_TRUE(has_line(lines, "StrCpy $UpdaterDir \"$EXEDIR\""));
    // The root is taken as two folders above the updater. The first installer's default of
    // program\bin below $INSTDIR fits this, and pack_problem refuses a first installer with
    // another depth.
    EXPECT_TRUE(has_line(lines, "StrCpy $RootDir \"$UpdaterDir\\..\\..\""));
    const auto body = section(lines, "Section");
    // Each file with its destination: the main executable under app's name
    // beside the updater, and under the updater's name in the version's folder.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"$UpdaterDir\\demo.exe", "/src/v2/app-2.0.exe"},
        {"$UpdaterDir\\data\\x.txt", "/src/v2/data/x.txt"},
        {"$RootDir\\versions\\2.0\\updater.exe", "/src/v2/app-2.0.exe"},
        {"$RootDir\\versions\\2.0\\data\\x.txt", "/src/v2/data/x.txt"},
    };
    std::vector<std::pair<std::string, std::string>> written;
    // Rebuilds pairs of destination and source from the script. File writes to whatever $R0 holds
    // at that moment, so the destination is found by walking back to the nearest assignment of
    // $R0.
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i].rfind("File ", 0) != 0) continue;
        std::string target;
        // Testing before decrementing visits i - 1 down to 0 without the unsigned index wrapping
        // below zero.
        for (std::size_t j = i; j-- > 0;) {
            if (body[j].rfind("StrCpy $R0 ", 0) == 0) {
                // StrCpy $R0 and the opening quote take 12 characters; the closing quote is one
                // more, hence size minus 13 for the length.
                target = body[j].substr(12, body[j].size() - 13);
                break;
            }
        }
        // Finds the closing quote of the /oname argument, the blank and the opening quote of the
        // source. The source starts 3 further on, and its length also leaves out the final quote,
        // hence minus 4. This relies on the source being in double quotes, as both are here.
        const std::size_t source = body[i].find("\" \"");
        written.emplace_back(target, body[i].substr(source + 3, body[i].size() - source - 4));
    }
    // Comparing the whole list also fails on an extra file or a changed order.
    EXPECT_EQ(written, expected);
}

// Checks the fixed group of instructions around a File line. The positions matter because the
// error check jumps by a count of instructions, not to a label.
TEST(PackScript, EveryFileIsMovedAsideFirstAndCheckedAfter) {
    const auto body = section(lines_of(pack_script(update_values())), "Section");
    std::size_t files = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i].rfind("File ", 0) != 0) continue;
        ++files;
        SCOPED_TRACE(body[i]);
        // These bounds come first because the checks below read lines before and after the File
        // instruction.
        ASSERT_GE(i, 3u);
        ASSERT_LT(i + 4, body.size());
        EXPECT_EQ(body[i].rfind("File \"/oname=$R0\" ", 0), 0u);
        // The file in use renamed out of the way first, the error flag clear.
        const std::vector<std::string> before(body.begin() + static_cast<long>(i) - 3,
                                              body.begin() + static_cast<long>(i));
        EXPECT_TRUE(has_line(before, "Call MoveAside") || body[i - 4] == "Call MoveAside");
        // NSIS keeps one error flag until it is cleared or tested. A failure left over from moving
        // the old file would otherwise be taken for a failure of File.
        EXPECT_TRUE(has_line(before, "ClearErrors"));
        // Any failure stops the installer before currentVersion is written.
        EXPECT_EQ(body[i + 1], "IfErrors 0 +3");
        EXPECT_EQ(body[i + 2], "StrCpy $R2 \"cannot write $R0\"");
        EXPECT_EQ(body[i + 3], "Call Fail");
        EXPECT_EQ(body[i + 4], "Call PutAway");
    }
    // Two files with two destinations make four, which also proves that the loop above has checked
    // something.
    EXPECT_EQ(files, 4u);

    const auto lines = lines_of(pack_script(update_values()));
    const std::size_t fail = index_of(lines, "Function Fail");
    ASSERT_LT(fail + 5, lines.size());
    // The exit code has to be set before Quit, since nothing after Quit runs.
    EXPECT_EQ(lines[fail + 3], "SetErrorLevel 2");
    EXPECT_EQ(lines[fail + 4], "Quit");
    // Earlier leftovers go first; a file still there moves to a name no
    // earlier leftover holds.
    const std::size_t aside = index_of(lines, "Function MoveAside");
    // Looks at 18 lines from the function's head, so these instructions must stay within that
    // distance of it.
    const std::vector<std::string> move(lines.begin() + static_cast<long>(aside),
                                        lines.begin() + static_cast<long>(aside) + 18);
    EXPECT_LT(index_of(move, "Delete \"$R0.*.old\""),
              index_of(move, "Rename \"$R0\" \"$R0.$R1.old\""));
    // The name is used only if it is free: when the file exists, control goes to the label fresh
    // instead of on to the next line.
    EXPECT_TRUE(has_line(move, "IfFileExists \"$R0.$R1.old\" fresh"));
    EXPECT_TRUE(has_line(move, "StrCpy $Aside \"$R0.$R1.old\""));
}

// The order matters because currentVersion is what declares the version installed. If it were
// written earlier, a later failure would leave the new version recorded over incomplete files.
TEST(PackScript, CurrentVersionIsWrittenLastWithExactlyTheVersion) {
    for (const bool first : {false, true}) {
        SCOPED_TRACE(first ? "first installer" : "update");
        PackValues values = first ? first_values() : update_values();
        values.version = "2.0-\xC3\xA9 $EXEDIR";
        const auto body = section(lines_of(pack_script(values)), "Section");
        // The lines around the last write are checked by their distance from it: the target at -4,
        // clearing the flag at -3, opening at -2 and testing the opening at -1.
        const std::size_t write = last_index_starting(body, "FileWrite $0 ");
        ASSERT_LT(write, body.size());
        EXPECT_EQ(body[write],
                  "FileWrite $0 \"{$\\\"version$\\\": $\\\"2.0-\\u00e9 $$EXEDIR$\\\", "
                  "$\\\"fullPackageUrl$\\\": $\\\"$\\\", $\\\"fullPackageSignature$\\\": "
                  "$\\\"$\\\"}$\\r$\\n\"");
        EXPECT_EQ(body[write - 4], "StrCpy $R0 \"$UpdaterDir\\current.json\"");
        EXPECT_EQ(body[write - 3], "ClearErrors");
        EXPECT_EQ(body[write - 1], "IfErrors version_failed");
        // Beside it first, then renamed over it: nothing else is written after.
        EXPECT_EQ(body[write - 2], "FileOpen $0 \"$R0.new\" w");
        EXPECT_TRUE(has_line(body, "Rename \"$R0.new\" \"$R0\""));
        for (const char* instruction :
             {"File ", "WriteRegStr", "WriteUninstaller", "CreateShortcut", "SetOutPath"}) {
            // An index equal to the size means that the section has no such instruction, which is
            // fine for an update without registry entries. The blank in "File " keeps FileOpen and
            // FileWrite from matching.
            const std::size_t last = last_index_starting(body, instruction);
            EXPECT_TRUE(last == body.size() || last < write) << instruction;
        }
    }
}

// One version appears in both kinds of string: ${U+24} where makensis reads it while compiling, $$
// where the installer expands it. Using one form in the other place would change the text.
TEST(PackScript, DollarsQuotesAndOtherScriptsInTheVersion) {
    PackValues values = update_values("2.0 $EXEDIR \xC3\xA9 \xE7\x94\xA8");
    // The path holds both ' and ", which leaves the backtick as its quote character.
    values.files[0].source = "/src/it's \"$v\"/app-2.0.exe";
    const auto lines = lines_of(pack_script(values));
    EXPECT_TRUE(has_line(lines,
                         "VIAddVersionKey \"ProductVersion\" \"2.0 ${U+24}EXEDIR "
                         "\xC3\xA9 \xE7\x94\xA8\""));
    EXPECT_TRUE(has_line(lines, "Name \"Demo 2.0 $$EXEDIR \xC3\xA9 \xE7\x94\xA8\""));
    EXPECT_TRUE(has_line(lines,
                         "SetOutPath \"$RootDir\\versions\\2.0 $$EXEDIR \xC3\xA9 "
                         "\xE7\x94\xA8\""));
    EXPECT_TRUE(has_line(lines, "File \"/oname=$R0\" `/src/it's \"${U+24}v\"/app-2.0.exe`"));
}

TEST(PackScript, TheUpdateRefusesToRunOutsideAnInstallation) {
    const auto lines = lines_of(pack_script(update_values()));
    const std::size_t start = index_of(lines, "Function .onInit");
    ASSERT_LT(start, lines.size());
    // Takes the function's first 12 lines, so the refusal has to stay that close to its start.
    const std::vector<std::string> init(lines.begin() + static_cast<long>(start),
                                        lines.begin() + static_cast<long>(start) + 12);
    // A file that is present continues at the next line through 0; an absent one jumps to refuse.
    // Both the settings and the updater must be there.
    EXPECT_TRUE(has_line(init, "IfFileExists \"$UpdaterDir\\updater.cfg\" 0 refuse"));
    EXPECT_TRUE(has_line(init, "IfFileExists \"$UpdaterDir\\updater.exe\" 0 refuse"));
    // This code differs from the 2 set by Fail, so a caller can tell a wrong folder from a failed
    // write.
    EXPECT_TRUE(has_line(init, "SetErrorLevel 3"));
    EXPECT_TRUE(has_line(init, "Quit"));
    // Said in a message without /S, only through the exit code with it.
    bool message = false;
    for (const std::string& line : init) {
        // The message must have the right beginning and also end in /SD IDOK, nine characters with
        // the blank, which answers the box in silent mode so that it does not wait for anyone. The
        // size is tested first so that the subtraction cannot wrap.
        message =
            message || (line.rfind("MessageBox MB_ICONSTOP \"This is an update of Demo", 0) == 0 &&
                        line.size() > 9 && line.substr(line.size() - 9) == " /SD IDOK");
    }
    EXPECT_TRUE(message);
    // Before any write.
    EXPECT_LT(start, index_of(lines, "Section"));

    // The check must follow updater_name; a fixed updater.exe would refuse installations whose
    // updater is called something else.
    PackValues renamed = update_values();
    renamed.updater_name = "demo-updater.exe";
    EXPECT_TRUE(has_line(lines_of(pack_script(renamed)),
                         "IfFileExists \"$UpdaterDir\\demo-updater.exe\" 0 refuse"));
}

// The package runs from where patch is staged, so $EXEDIR is that folder and the path climbs back
// by one level per folder in patch. A "." adds none: staging\.\next\patch.exe climbs two.
TEST(PackScript, TheUpdatersFolderIsThePackagesLessPatchsFolder) {
    const std::pair<std::string, std::string> cases[] = {
        {"patch.exe", "$EXEDIR"},
        {"staging\\patch.exe", "$EXEDIR\\.."},
        {"staging\\.\\next\\patch.exe", "$EXEDIR\\..\\.."},
        {".\\patch.exe", "$EXEDIR"},
    };
    for (const auto& [patch, folder] : cases) {
        SCOPED_TRACE(patch);
        PackValues values = update_values();
        values.settings.patch = patch;
        EXPECT_EQ(pack_problem(values), "");
        EXPECT_TRUE(
            has_line(lines_of(pack_script(values)), "StrCpy $UpdaterDir \"" + folder + "\""));
    }
}

// Windows does not let a running executable be overwritten but does let it be renamed, so the
// updater goes through MoveAside like the other files.
TEST(PackScript, TheUpdateReplacesTheRunningUpdaterWhenGivenOne) {
    PackValues values = update_values();
    values.updater_source = "/src/new-updater.exe";
    EXPECT_EQ(pack_problem(values), "");
    const auto body = section(lines_of(pack_script(values)), "Section");
    const std::size_t target = index_of(body, "StrCpy $R0 \"$UpdaterDir\\updater.exe\"");
    ASSERT_LT(target + 5, body.size());
    // MoveAside works on the path in $R0, so it has to come after the assignment.
    EXPECT_EQ(body[target + 1], "Call MoveAside");
    EXPECT_TRUE(has_line(body, "File \"/oname=$R0\" \"/src/new-updater.exe\""));
    // A new updater does not bring new settings: the installed updater.cfg stays as it is.
    EXPECT_FALSE(has_line(body, "StrCpy $R0 \"$UpdaterDir\\updater.cfg\""));
}

// Everything goes to the user's own profile and HKCU, which fits an installer that runs without
// administrator rights. The display name, Demo App, names the folder and the shortcut, while the
// registry key uses Demo from the settings.
TEST(PackScript, TheFirstInstallerMakesThePerUserLayout) {
    const auto lines = lines_of(pack_script(first_values()));
    EXPECT_TRUE(has_line(lines, "InstallDir \"$LOCALAPPDATA\\Programs\\Demo App\""));
    EXPECT_TRUE(has_line(lines, "Name \"Demo App\""));
    EXPECT_TRUE(has_line(lines, "VIAddVersionKey \"CompanyName\" \"Example Ltd\""));
    // An index equal to the size means that the function is absent. The update's check for an
    // existing updater would stop a first installation.
    EXPECT_EQ(index_of(lines, "Function .onInit"), lines.size()) << "it installs anywhere";
    const auto body = section(lines, "Section");
    // This must come before the shortcut is made, because it decides whose Start menu $SMPROGRAMS
    // means. The uninstaller sets it too, so that it deletes the same shortcut.
    EXPECT_EQ(body[0], "SetShellVarContext current");
    EXPECT_TRUE(has_line(body, "StrCpy $UpdaterDir \"$INSTDIR\\program\\bin\""));
    EXPECT_TRUE(has_line(body, "StrCpy $RootDir \"$INSTDIR\""));
    for (const std::string target :
         {"$UpdaterDir\\updater.exe", "$UpdaterDir\\updater.cfg", "$UpdaterDir\\demo.exe",
          "$RootDir\\versions\\1.0\\updater.exe"}) {
        EXPECT_TRUE(has_line(body, "StrCpy $R0 \"" + target + "\"")) << target;
    }
    EXPECT_TRUE(has_line(body, "File \"/oname=$R0\" \"/src/updater.exe\""));
    EXPECT_TRUE(has_line(body, "File \"/oname=$R0\" \"/src/updater.cfg\""));
    EXPECT_TRUE(has_line(body, "WriteUninstaller \"$INSTDIR\\uninstall.exe\""));
    EXPECT_TRUE(has_line(body,
                         "CreateShortcut \"$SMPROGRAMS\\Demo App.lnk\" "
                         "\"$UpdaterDir\\updater.exe\""));
    // The backslash-separated key is shared by the installer's and the uninstaller's checks, so
    // both must name the same entry.
    const std::string key = "\"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Demo\"";
    EXPECT_TRUE(has_line(body, "WriteRegStr HKCU " + key + " \"DisplayName\" \"Demo App\""));
    EXPECT_TRUE(has_line(body, "WriteRegStr HKCU " + key + " \"Publisher\" \"Example Ltd\""));
    EXPECT_TRUE(has_line(body, "WriteRegStr HKCU " + key + " \"DisplayVersion\" \"1.0\""));
    // The path has its own double quotes because the folder can contain blanks, as Demo App does,
    // and /S stands outside them as a separate argument. Single quotes hold the whole value
    // together for NSIS.
    EXPECT_TRUE(has_line(body, "WriteRegStr HKCU " + key +
                                   " \"QuietUninstallString\" '\"$INSTDIR\\uninstall.exe\" /S'"));

    const auto uninstall = section(lines, "Section \"Uninstall\"");
    // The list is compared whole, so an added deletion fails too. Only the two folders the
    // installer made are removed with their contents; $INSTDIR is removed without /r, which
    // succeeds only when it is empty, so other files put there survive.
    EXPECT_EQ(uninstall, (std::vector<std::string>{
                             "SetShellVarContext current",
                             "Delete \"$SMPROGRAMS\\Demo App.lnk\"",
                             "RMDir /r \"$INSTDIR\\program\"",
                             "RMDir /r \"$INSTDIR\\versions\"",
                             "Delete \"$INSTDIR\\uninstall.exe\"",
                             "RMDir \"$INSTDIR\"",
                             "DeleteRegKey HKCU " + key,
                         }));
}

TEST(PackScript, TheFirstInstallerTakesTheUpdatersFolderAndIcon) {
    PackValues values = first_values();
    values.updater_dir = "app\\bin\\";
    values.settings.app = "..\\demo.exe";
    values.settings.versionsDir = "data\\versions\\";
    values.icon = "/src/demo.ico";
    EXPECT_EQ(pack_problem(values), "");
    const auto lines = lines_of(pack_script(values));
    EXPECT_TRUE(has_line(lines, "Icon \"/src/demo.ico\""));
    const auto body = section(lines, "Section");
    EXPECT_TRUE(has_line(body, "StrCpy $UpdaterDir \"$INSTDIR\\app\\bin\""));
    EXPECT_TRUE(has_line(body, "StrCpy $R0 \"$UpdaterDir\\..\\demo.exe\""));
    EXPECT_TRUE(has_line(body, "StrCpy $R0 \"$RootDir\\data\\versions\\1.0\\updater.exe\""));
    // The empty third argument stands for the shortcut's parameters; without it the icon's path
    // would be passed to the program.
    EXPECT_TRUE(has_line(body,
                         "CreateShortcut \"$SMPROGRAMS\\Demo App.lnk\" "
                         "\"$UpdaterDir\\updater.exe\" \"\" \"$INSTDIR\\app.ico\""));
    const auto uninstall = section(lines, "Section \"Uninstall\"");
    // The uninstaller removes the topmost folder of each path: app for app\bin and data for
    // data\versions. Removing just the deepest one would leave empty parents behind and keep
    // $INSTDIR from being removed.
    EXPECT_TRUE(has_line(uninstall, "RMDir /r \"$INSTDIR\\app\""));
    EXPECT_TRUE(has_line(uninstall, "RMDir /r \"$INSTDIR\\data\""));
    EXPECT_TRUE(has_line(uninstall, "Delete \"$INSTDIR\\app.ico\""));
}

TEST(PackProblem, RefusesWhatWouldNotInstallRight) {
    // The change is a plain function pointer, which works because the lambdas capture nothing. The
    // last member is a part of the expected message, so wording around it can change freely.
    struct Case {
        const char* what;
        void (*change)(PackValues&);
        const char* says;
    };
    // Paths are judged from the updater's folder, two below the root: ..\..\..\demo.exe climbs
    // three and leaves it. patch may not climb at all, since the update finds its way back by
    // counting the folders in it.
    const Case cases[] = {
        {"trailing dot", [](PackValues& v) { v.version = "2.0."; }, "ends with a dot"},
        {"leading blank", [](PackValues& v) { v.version = " 2.0"; }, "begins with a blank"},
        {"quote in version", [](PackValues& v) { v.version = "2\"0"; }, "Windows refuses"},
        {"star in version", [](PackValues& v) { v.version = "2*"; }, "Windows refuses"},
        {"device version", [](PackValues& v) { v.version = "CON"; }, "device"},
        {"empty version", [](PackValues& v) { v.version = ""; }, "would be refused"},
        {"backslash", [](PackValues& v) { v.version = "2\\0"; }, "would be refused"},
        {"not UTF-8", [](PackValues& v) { v.version = "2.0\xC3"; }, "not UTF-8"},
        {"no main executable", [](PackValues& v) { v.exe = "other.exe"; }, "holds no file"},
        {"colon in a file", [](PackValues& v) { v.files[1].relative = "data\\x:y.txt"; },
         "Windows refuses"},
        {"trailing blank folder", [](PackValues& v) { v.files[1].relative = "data \\x.txt"; },
         "ends with a blank"},
        {"two spellings of one file",
         [](PackValues& v) {
             // Windows ignores case in names, so this would overwrite data\x.txt although the two
             // strings differ.
             v.files.push_back({"/src/v2/DATA/X.TXT", "DATA\\X.TXT"});
         },
         "same file"},
        {"a file under app's name",
         [](PackValues& v) {
             // The main executable is installed as demo.exe beside the updater, and the other
             // files keep their own names there, so this one would land on it.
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
             // The update is itself running from this path, so its files must not include one for
             // it, whatever the case of the name.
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
        {"unquotable path", [](PackValues& v) { v.files[0].source = "/src/\"'`/app-2.0.exe"; },
         "quote characters"},
        {"first: updater one level down",
         [](PackValues& v) {
             v = first_values();
             v.updater_dir = "bin\\";
         },
         "two folders below"},
        {"first: versionsDir the updater's folder",
         [](PackValues& v) {
             // The updater is in program\bin by default, so version folders would be mixed with
             // the updater's own.
             v = first_values();
             v.settings.versionsDir = "program\\";
         },
         "holds the updater's folder"},
        {"first: a name Windows cannot hold",
         [](PackValues& v) {
             // The name becomes a folder under $LOCALAPPDATA\Programs, so it has to follow the
             // rules for file names.
             v = first_values();
             v.name = "Demo: App";
         },
         "installation folder"},
    };
    // Both starting points must be accepted first; otherwise a refusal below could come from them
    // and not from the change.
    EXPECT_EQ(pack_problem(update_values()), "");
    EXPECT_EQ(pack_problem(first_values()), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh values keep one case's change from reaching the next.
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
    // The settings come from the config command itself, so pack reads the format that command
    // really writes. The test stops if this fails, since the cases below depend on the file.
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
    // u8path states that the bytes are UTF-8. On Windows a plain narrow string would be read in
    // the active code page, and the folder would get another name.
    std::filesystem::create_directory(std::filesystem::u8path(folder));
    const std::string exe = "\xC3\xA4pp \xE7\x94\xA8.exe";
    {
        // The inner block closes the file, so its bytes are on disk before pack looks at the
        // folder.
        auto file = files::output(folder + "/" + exe, std::ios::binary);
        file << "MZ";
    }
    const std::string out = dir.file("demo-2.0.exe");
    // A complete set of arguments to which each case makes one change, so the refusal can be
    // traced to that argument.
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        Arguments args = base;
        // An option already in the base has the value after it replaced. One that is not, here
        // --makensis, is appended with its value.
        const auto found = std::find(args.begin(), args.end(), c.change[0]);
        if (found == args.end()) {
            args.insert(args.end(), c.change.begin(), c.change.end());
        } else {
            *(found + 1) = c.change[1];
        }
        const Outcome outcome = run(args);
        EXPECT_EQ(outcome.code, c.code) << outcome.err;
        EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
        // A refusal must leave neither the installer nor the same name with .building. The cases
        // share one output path, so a leftover would fail the later ones too.
        EXPECT_FALSE(test_support::file_exists(out));
        EXPECT_FALSE(test_support::file_exists(out + ".building"));
    }
}

}  // namespace
