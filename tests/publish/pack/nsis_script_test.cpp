// The NSIS script of `updater-publish pack`, read statement by statement:
// what it must do, in words that survive a rewording. What the installers
// do when they run is shown under Wine by pack_flow_test.py.

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pack_values.h"
#include "publish/pack/nsis_script.h"
#include "update/reserve.h"

namespace {

using pack_test::first_values;
using pack_test::update_values;

// The script's statements: comments and blank lines dropped, indentation
// trimmed.
std::vector<std::string> statements(const std::string& script) {
    // Comparisons elsewhere are by whole statement, so leading blanks are cut while everything
    // after them stays as it is. The test for npos comes first because a blank line has no
    // character at start to look at.
    std::vector<std::string> lines;
    std::istringstream stream(script);
    for (std::string line; std::getline(stream, line);) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || line[start] == ';') continue;
        lines.push_back(line.substr(start));
    }
    return lines;
}

bool starts(const std::string& line, const std::string& prefix) {
    // rfind with position 0 can match at the very start and nowhere else, so a long line is not
    // searched through.
    return line.rfind(prefix, 0) == 0;
}

// The statements of a function or section, from its head to its end.
std::vector<std::string> block(const std::vector<std::string>& lines, const std::string& head) {
    // The head must match exactly, so "Section" does not pick up the section named "Uninstall". A
    // head that is not found gives an empty body, which is why callers assert that it is not empty
    // before they index it.
    std::vector<std::string> body;
    const auto start = std::find(lines.begin(), lines.end(), head);
    for (auto it = start; it != lines.end(); ++it) {
        // Both end words close a block, whichever kind was asked for. Neither the head nor the end
        // line becomes part of the result.
        if (it != start && (*it == "FunctionEnd" || *it == "SectionEnd")) break;
        if (it != start) body.push_back(*it);
    }
    return body;
}

// A missing line gives lines.size(), so comparing with size() tests for presence. In EXPECT_LT a
// missing left side fails by itself, but a missing right side would pass against a line that is
// there. The right side therefore needs a presence check of its own.
std::size_t position(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

// Values whose every publisher's text holds what makensis would expand.
PackValues hostile(bool first) {
    // The values must be odd but acceptable: a test that uses them first asserts that pack_problem
    // finds nothing. Text that was refused would not reach the script and would prove nothing
    // about escaping.
    PackValues values = first ? first_values() : update_values();
    values.version = "2.$%SECRET_TOKEN%${U+22}";
    values.files = {{"/src/$%HOME%/app.exe", "app.exe"},
                    {"/src/zz${U+22} -17", "zz${U+22} -17"},
                    {"/src/${U+49}NSTDIR", "${U+49}NSTDIR\\$%PATH%.txt"}};
    // Has to name one of the files just listed, or the values would be refused for lacking a main
    // executable.
    values.exe = "app.exe";
    values.settings.app = "$%APPDATA%.exe";
    values.settings.currentVersion = "${NSISDIR}.json";
    values.settings.versionsDir = "v$INSTDIR\\";
    values.settings.appName = "Demo $%USERNAME% ${U+41}";
    values.name = first ? "Demo $%USERNAME%" : "";
    values.publisher = "Pub ${X}";
    values.updater_name = "up$0.exe";
    // Two folders deep, as the first installer requires, with a register and a define in the
    // names.
    if (first) values.updater_dir = "p$R0\\b${U+42}\\";
    return values;
}

// The variables and escapes a script of ours may name after a "$".
bool known_dollar(const std::string& script, std::size_t at) {
    static const char* const known[] = {
        "{U+24}", "\\\"", "\\r", "\\n", "\\t", "UpdaterDir", "Work", "Run", "Kind", "Index",
        "Path", "Dest", "New", "Old", "Line", "Plan", "Why", "Failed", "EXEDIR", "INSTDIR",
        "PLUGINSDIR", "LOCALAPPDATA", "SMPROGRAMS"};
    // Sixteen characters are enough for the longest name in the list, LOCALAPPDATA with twelve.
    // When the dollar sign is the last character, substr gives an empty text and the size tests
    // below keep it from being indexed.
    const std::string rest = script.substr(at + 1, 16);
    // A match at the start is enough, so $Run\journal counts as $Run. The publisher's $INSTDIR
    // would pass here too, which is why the settings paths are also searched for as whole texts.
    for (const char* name : known) {
        if (starts(rest, name)) return true;
    }
    // Registers $0-$9 and $R0-$R9.
    return (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]))) ||
           (rest.size() > 1 && rest[0] == 'R' && std::isdigit(static_cast<unsigned char>(rest[1])));
}

// The publisher's names may contain anything Windows allows, including text makensis would expand.
// The script therefore leaves file names to the staged plan and keeps just the few texts it has to
// show, with their dollar signs escaped.
TEST(NsisScript, HoldsNoTextOfThePublishersFilesOrOptions) {
    for (const bool first : {false, true}) {
        SCOPED_TRACE(first ? "first installer" : "update");
        const PackValues values = hostile(first);
        ASSERT_EQ(pack_problem(values), "");
        const std::string script = nsis_script(values, {});
        // No name or path at all: they are in the staged plan.
        for (const PackFile& file : values.files) {
            EXPECT_EQ(script.find(file.relative), std::string::npos) << file.relative;
            EXPECT_EQ(script.find(file.source), std::string::npos) << file.source;
        }
        for (const std::string& path : {values.settings.app, values.settings.currentVersion,
                                        values.settings.versionsDir}) {
            EXPECT_EQ(script.find(path), std::string::npos) << path;
        }
        // Every "$" makensis reads is one of ours; the texts that must appear
        // (the version, the names shown) carry theirs as ${U+24}.
        for (std::size_t at = script.find('$'); at != std::string::npos;
             at = script.find('$', at + 1)) {
            if (at > 0 && script.compare(at - 2, 2, "{U") == 0) continue;
            EXPECT_TRUE(known_dollar(script, at)) << script.substr(at, 24);
            // ${U+24} is seven characters long. Adding six stops on its closing brace, and the
            // loop's own step of one then goes on behind it.
            if (script.compare(at, 7, "${U+24}") == 0) at += 6;
        }
        // makensis runs in the staging folder: fixed names only.
        const auto lines = statements(script);
        // With fixed names for the output and the payload, the publisher's paths have no part in
        // what makensis opens or writes.
        EXPECT_NE(position(lines, "OutFile \"out.exe\""), lines.size());
        EXPECT_NE(position(lines, "File /r \"payload\\*\""), lines.size());
        for (const std::string& line : lines) {
            // Two forms of File are allowed: the whole payload folder, or a single helper file
            // unpacked into the plugin folder under a given name. A third form would most likely
            // mean that a packed file's name had got into the script.
            if (starts(line, "File ")) {
                EXPECT_TRUE(line == "File /r \"payload\\*\"" ||
                            starts(line, "File \"/oname=$PLUGINSDIR\\"))
                    << line;
            }
            // System::Call parses its definition: paths reach it only
            // through registers.
            if (starts(line, "System::Call")) {
                EXPECT_EQ(line.find('$'), std::string::npos) << line;
            }
        }
    }
}

// The order is the safety rule of the installer: what can fail for want of space or through a bad
// write happens while the old version is still untouched. It is checked for both kinds of
// installer, because they share these steps.
TEST(NsisScript, NothingOfThePreviousVersionChangesBeforeEveryNewFileIsWritten) {
    for (const bool first : {false, true}) {
        SCOPED_TRACE(first ? "first installer" : "update");
        const auto body = block(statements(nsis_script(first ? first_values() : update_values(),
                                                       {})),
                                "Section");
        const std::size_t unpack = position(body, "File /r \"payload\\*\"");
        const std::size_t swap = position(body, "Call InstallAll");
        // Both positions have to be real before they are used: the neighbours of unpack are
        // indexed below, and swap is the bound of a loop.
        ASSERT_LT(unpack, body.size());
        ASSERT_LT(swap, body.size());
        // First what an earlier installer left, the space, the unpacking
        // (checked), the journal; only then the swaps.
        EXPECT_LT(position(body, "Call SettleAll"), position(body, "Call CheckSpace"));
        EXPECT_LT(position(body, "Call CheckSpace"), unpack);
        // The NSIS error flag stays set until something clears it. Without ClearErrors directly in
        // front, an earlier failure would be blamed on the unpacking.
        EXPECT_EQ(body[unpack - 1], "ClearErrors");
        // IfErrors takes the jump for an error first, and 0 means go on with the next statement.
        // So a failed unpacking falls through to the lines that follow, and a good one jumps over
        // them.
        EXPECT_TRUE(starts(body[unpack + 1], "IfErrors 0 ")) << body[unpack + 1];
        EXPECT_LT(position(body, "Call WriteJournal"), swap);
        EXPECT_LT(unpack, swap);
        // Before the swaps nothing but the run's own folder is written.
        for (std::size_t i = 0; i < swap; ++i) {
            // These four commands can change or remove files. Before the swaps they may be used if
            // their line names a path beginning with $Run, the run's own folder.
            for (const char* writes : {"Delete ", "RMDir ", "Rename ", "CopyFiles "}) {
                if (starts(body[i], writes)) {
                    EXPECT_NE(body[i].find("\"$Run"), std::string::npos) << body[i];
                }
            }
        }
        // A failed swap is undone before the installer ends.
        const std::size_t undo = position(body, "Call UndoAll");
        ASSERT_LT(undo, body.size());
        EXPECT_LT(swap, undo);
        // Starts at 0, so a section without any Call Fail fails the last check. Taking the last
        // one shows that a failure exit still follows the undo, whatever earlier steps have exits
        // of their own.
        std::size_t last_fail = 0;
        for (std::size_t i = 0; i < body.size(); ++i) {
            if (body[i] == "Call Fail") last_fail = i;
        }
        EXPECT_LT(undo, last_fail);
    }
}

// A file is at risk while neither its old nor its new content stands complete under its name. The
// statements checked here keep that time short or remove it, and keep the old file for an undo.
TEST(NsisScript, FilesAreSwappedInOneStepOrRenamedAsideAndNeverRewritten) {
    const auto lines = statements(nsis_script(update_values(), {}));
    const auto swap = block(lines, "Function SwapIn");
    // In one step (MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) with a
    // hard link keeping the old file; aside and in (WRITE_THROUGH) otherwise.
    EXPECT_NE(position(swap, "System::Call 'kernel32::MoveFileExW(w r1, w r2, i 9) i .r0'"),
              swap.size());
    // The first argument is the new name and the second the existing file, so the old content gets
    // a second name without being copied. Not every file system has hard links, which is why the
    // script needs the second way, renaming aside.
    EXPECT_NE(position(swap, "System::Call 'kernel32::CreateHardLinkW(w r1, w r2, p 0) i .r0'"),
              swap.size());
    // Nowhere a copy over a file, a delete of a destination, or NSIS's
    // Rename (which is no replacement in one step).
    for (const std::string& line : lines) {
        EXPECT_FALSE(starts(line, "Rename ")) << line;
        EXPECT_FALSE(starts(line, "CopyFiles ")) << line;
        EXPECT_FALSE(starts(line, "Delete \"$Dest")) << line;
    }
    // The undo repeats safely: it decides by the files, puts the old one
    // back in one step where it can.
    const auto undo = block(lines, "Function UndoOne");
    // 9 is 1 + 8: replace what is there, and return only once the move is on the disk. It is the
    // same call as in SwapIn, so putting an old file back is as much a single step as bringing a
    // new one in.
    EXPECT_NE(position(undo, "System::Call 'kernel32::MoveFileExW(w r1, w r2, i 9) i .r0'"),
              undo.size());
    // IfFileExists goes on when the staged file is still there and jumps to moved_in when it is
    // gone. A missing $New is thus the sign that this entry was already swapped in, and the undo
    // needs no record of how far the run got.
    EXPECT_NE(position(undo, "IfFileExists \"$New\" 0 moved_in"), undo.size());
    // A run killed while swapping is undone by the next installer, unless
    // its currentVersion (the undo list's first entry) was already swapped
    // in: then the new version is whole and only its leftovers go.
    const auto settle = block(lines, "Function SettleRun");
    // An equal text goes on to the next statement, and any other state jumps to settled. Without
    // this test the undo would also be tried on a run that had not begun to swap or had already
    // finished.
    const std::size_t swapping = position(settle, "StrCmp $1 \"swapping\" 0 settled");
    const std::size_t first_undo = position(settle, "FileOpen $0 \"$Run\\undo.txt\" r");
    // Here the jump is for a file that exists: a staged currentVersion still in the run's folder
    // means the run was not complete, so it goes to the undo. The first entry of undo.txt has to
    // be read before this, since it names the file to look for.
    const std::size_t committed = position(settle, "IfFileExists \"$New\" undo");
    EXPECT_LT(swapping, first_undo);
    EXPECT_LT(first_undo, committed);
    EXPECT_LT(committed, position(settle, "Call UndoAll"));
    // The journal goes before the folder. If removing the folder is cut short, what remains no
    // longer holds a journal that says the swaps are unfinished.
    EXPECT_LT(position(settle, "Delete \"$Run\\journal\""), position(settle, "RMDir /r \"$Run\""));
}

TEST(NsisScript, CurrentVersionIsSwappedLastAndThenTheLeftoversGo) {
    const auto body = block(statements(nsis_script(update_values(), {})), "Section");
    const std::size_t swap = position(body, "Call InstallAll");
    // The plan (last entry currentVersion) is the last thing swapped; the
    // journal says "done" before the old files are removed.
    const std::size_t done = position(body, "StrCpy $1 \"done\"");
    EXPECT_LT(swap, done);
    // Looks for the last removal of the run's folder, so that an earlier one in the section is not
    // taken for the cleanup at the end.
    std::size_t last_remove = body.size();
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == "RMDir /r \"$Run\"") last_remove = i;
    }
    EXPECT_LT(done, last_remove);
    // Once InstallAll has returned, the new currentVersion is in place. Unpacking, registry
    // entries, the uninstaller and shortcuts may not come after that point, where a failure would
    // meet a version that already counts as installed.
    for (std::size_t i = swap + 1; i < body.size(); ++i) {
        for (const char* writes : {"File ", "WriteRegStr", "WriteUninstaller", "CreateShortcut"}) {
            EXPECT_FALSE(starts(body[i], writes)) << body[i];
        }
    }
}

// The expected numbers come from the updater's own constants, so this test fails if the script
// gets a rule of its own. The 12345 stands for the bytes the installer needs and is odd enough not
// to turn up by chance.
TEST(NsisScript, TheSpaceCheckIsTheUpdatersReserveRule) {
    const auto check = block(statements(nsis_script(update_values(), {12345, false, "", ""})),
                             "Function CheckSpace");
    const std::string cap = std::to_string(reserve_cap_bytes);
    // The steps give a hundredth of $3, times the percentage, cut down to the cap, plus the
    // installer's own bytes. Dividing first keeps the product small; the price is that up to 99
    // bytes of $3 are dropped before multiplying.
    EXPECT_NE(position(check, "System::Int64Op $3 / 100"), check.size());
    EXPECT_NE(position(check, "System::Int64Op $5 * " + std::to_string(reserve_volume_percent)),
              check.size());
    EXPECT_NE(position(check, "System::Int64Op $5 > " + cap), check.size());
    EXPECT_NE(position(check, "StrCpy $5 " + cap), check.size());
    EXPECT_NE(position(check, "System::Int64Op $5 + 12345"), check.size());
}

// Run by this application's updater (its mutex is there), or over the
// settings it was built for (by hand).
TEST(NsisScript, TheUpdateInstallsOnlyFromItsOwnUpdaterOrOverItsSettings) {
    // The second option says whether the update brings new settings. The way the installer
    // recognises its application must be the same in both cases.
    for (const bool next : {false, true}) {
        SCOPED_TRACE(next ? "with new settings" : "");
        const auto lines = statements(nsis_script(update_values(), {0, next, "", ""}));
        const auto init = block(lines, "Function .onInit");
        ASSERT_FALSE(init.empty());
        // Has to be the first statement, because the checks below build their paths from
        // $UpdaterDir.
        EXPECT_EQ(init[0], "StrCpy $UpdaterDir \"$EXEDIR\"");
        // Both files must be there. 0 goes on to the next statement when the file exists, and a
        // missing one jumps to refuse, before any mutex or settings are looked at.
        EXPECT_NE(position(init, "IfFileExists \"$UpdaterDir\\updater.cfg\" 0 refuse"), init.size());
        EXPECT_NE(position(init, "IfFileExists \"$UpdaterDir\\updater.exe\" 0 refuse"), init.size());
        // The mutex's name comes from a staged file, never from the script.
        const std::size_t name = position(init, "FileReadUTF16LE $0 $1");
        // The name is passed in register r1, the handle comes back in r0, and ?e pushes the
        // Windows error code on the stack. 0x00100000 asks for the right to wait on the mutex,
        // about the least that can be asked for.
        const std::size_t open =
            position(init, "System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w r1) p.r0 ?e'");
        EXPECT_LT(position(init, "File \"/oname=$PLUGINSDIR\\instance.txt\" \"instance.txt\""),
                  name);
        EXPECT_LT(name, open);
        // The lines below are found by their distance from the call, so the script must be long
        // enough. A statement put between them shifts the distances and has to be followed here.
        ASSERT_LT(open + 7, init.size());
        // Handle 0 means the mutex was not opened, and not_held then looks at the error code. 5 is
        // access denied: the mutex exists but belongs to a process with higher rights, so the
        // updater is running after all. Other codes leave the settings as the remaining proof.
        EXPECT_EQ(init[open + 2], "StrCmp $0 0 not_held");
        EXPECT_EQ(init[open + 4], "Goto mine");
        EXPECT_EQ(init[open + 6], "StrCmp $2 5 mine") << "an elevated updater's mutex counts";
        // The settings are unpacked for comparison after the mutex has been tried, as the second
        // way to be accepted. The line after this one is needed because a missing statement would
        // also satisfy the comparison.
        EXPECT_LT(open, position(init, "File \"/oname=$PLUGINSDIR\\expected.cfg\" \"expected.cfg\""));
        EXPECT_NE(position(init, "File \"/oname=$PLUGINSDIR\\expected.cfg\" \"expected.cfg\""),
                  init.size());
        // Compares two truth values, so it fails in both directions: when new settings are not
        // unpacked, and when next.cfg is named although there are none.
        EXPECT_EQ(position(init, "File \"/oname=$PLUGINSDIR\\next.cfg\" \"next.cfg\"") != init.size(),
                  next);
        // The refusal is checked as a run of neighbouring lines: the message, then the exit code,
        // then Quit. The code must be set before Quit, or the caller would not see 3.
        const std::size_t refuse = position(init, "refuse:");
        ASSERT_LT(refuse + 3, init.size());
        EXPECT_TRUE(starts(init[refuse + 1], "MessageBox MB_ICONSTOP \"This is an update of Demo"));
        EXPECT_EQ(init[refuse + 2], "SetErrorLevel 3");
        EXPECT_EQ(init[refuse + 3], "Quit");
        // Before any write.
        EXPECT_LT(position(lines, "Function .onInit"), position(lines, "Section"));
    }
    // Without .onInit there is no check of where the installer runs, so position gives the size of
    // the list.
    EXPECT_EQ(position(statements(nsis_script(first_values(), {})), "Function .onInit"),
              statements(nsis_script(first_values(), {})).size())
        << "the first installer installs anywhere";
}

// check reads back which settings an update installs from this one string.
TEST(NsisScript, RecordsTheDigestOfTheSettingsItInstalls) {
    // 64 characters is the length of a SHA-256 digest in hex. The value itself is passed through
    // as it is given.
    const std::string digest(64, 'a');
    const std::string line = "VIAddVersionKey \"UpdaterSettingsSHA256\" \"" + digest + "\"";
    const auto with = statements(nsis_script(update_values(), {0, true, digest, ""}));
    EXPECT_NE(position(with, line), with.size());
    EXPECT_LT(position(with, line), position(with, "Section"));
    // Neither an update without new settings nor a first installer may even mention the key. A
    // reader can then tell from its absence that no settings come with the package.
    for (const auto& lines : {statements(nsis_script(update_values(), {0, false, "", ""})),
                              statements(nsis_script(first_values(), {}))}) {
        for (const std::string& statement : lines)
            EXPECT_EQ(statement.find("UpdaterSettingsSHA256"), std::string::npos) << statement;
    }
}

// The package runs from the place patch names, so $EXEDIR is the updater's folder plus the folders
// in patch. Each real folder is taken back with one "..", and a "." adds nothing:
// staging\.\next\patch.exe has two real folders and gives $EXEDIR\..\.. as a result.
TEST(NsisScript, TheUpdatersFolderIsThePackagesLessPatchsFolder) {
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
        const auto init = block(statements(nsis_script(values, {})), "Function .onInit");
        ASSERT_FALSE(init.empty());
        EXPECT_EQ(init[0], "StrCpy $UpdaterDir \"" + folder + "\"");
    }
}

TEST(NsisScript, TheFirstInstallerMakesThePerUserLayout) {
    const auto lines = statements(nsis_script(first_values(), {}));
    EXPECT_NE(position(lines, "InstallDir \"$LOCALAPPDATA\\Programs\\Demo App\""), lines.size());
    EXPECT_NE(position(lines, "Name \"Demo App\""), lines.size());
    EXPECT_NE(position(lines, "VIAddVersionKey \"CompanyName\" \"Example Ltd\""), lines.size());
    const auto body = block(lines, "Section");
    // Decides whose Start menu $SMPROGRAMS means, so it must come before the shortcut is made. The
    // uninstaller begins with the same line, or it would look for the shortcut in another place.
    EXPECT_EQ(body[0], "SetShellVarContext current");
    EXPECT_NE(position(body, "StrCpy $UpdaterDir \"$INSTDIR\\program\\bin\""), body.size());
    EXPECT_NE(position(body, "WriteUninstaller \"$INSTDIR\\uninstall.exe\""), body.size());
    // The shortcut starts the updater, not the application's own executable.
    EXPECT_NE(position(body, "CreateShortcut \"$SMPROGRAMS\\Demo App.lnk\" "
                             "\"$UpdaterDir\\updater.exe\""),
              body.size());
    // The key ends in Demo while the name shown to the user is Demo App. Writing and deleting must
    // use the same key, so the text is built once and used for both.
    const std::string key = "\"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Demo\"";
    EXPECT_NE(position(body, "WriteRegStr HKCU " + key + " \"DisplayName\" \"Demo App\""),
              body.size());
    EXPECT_NE(position(body, "WriteRegStr HKCU " + key + " \"DisplayVersion\" \"1.0\""),
              body.size());
    // The single quotes outside belong to the script; the double quotes inside become part of the
    // stored command and keep a path with blanks together. /S makes an NSIS uninstaller run
    // silently.
    EXPECT_NE(position(body, "WriteRegStr HKCU " + key +
                                 " \"QuietUninstallString\" '\"$INSTDIR\\uninstall.exe\" /S'"),
              body.size());
    const auto uninstall = block(lines, "Section \"Uninstall\"");
    // Compared as a whole, so an added removal fails the test as surely as a missing one. Only the
    // program and versions folders are removed with their contents. The last RMDir has no /r and
    // succeeds only on an empty folder, so other files in $INSTDIR stay.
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

TEST(NsisScript, IsUnicodeUtf8WithByteOrderMarkAndRunsAsTheUser) {
    PackValues values = update_values("2.0 $EXEDIR \xC3\xA9");
    const std::string script = nsis_script(values, {});
    ASSERT_EQ(script.compare(0, 3, "\xEF\xBB\xBF"), 0);
    // The three bytes of the mark are cut off first, because they would otherwise stick to the
    // first statement and it would no longer equal "Unicode true".
    const auto lines = statements(script.substr(3));
    EXPECT_EQ(lines.front(), "Unicode true");
    EXPECT_NE(position(lines, "RequestExecutionLevel user"), lines.size());
    EXPECT_NE(position(lines, "SilentInstall normal"), lines.size());
    // The numeric field takes the leading 2.0 and fills up with zeros. The full text, with the
    // dollar sign and the accent, is kept in the ProductVersion string.
    EXPECT_NE(position(lines, "VIProductVersion \"2.0.0.0\""), lines.size());
    EXPECT_NE(position(lines, "VIAddVersionKey \"ProductVersion\" \"2.0 ${U+24}EXEDIR \xC3\xA9\""),
              lines.size());
    // The same version is escaped twice as much here. The version key is finished by makensis, so
    // one ${U+24} is enough, while Name is expanded again by the installer, which turns $$ into a
    // single $.
    EXPECT_NE(position(lines, "Name \"Demo 2.0 ${U+24}${U+24}EXEDIR \xC3\xA9\""), lines.size());
    // REBOOTOK would put off a change until Windows restarts, when this installer can no longer
    // check or undo it. The page checks keep the user from being asked for a folder or a licence.
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("REBOOTOK"), std::string::npos) << line;
        EXPECT_FALSE(starts(line, "Page directory")) << line;
        EXPECT_FALSE(starts(line, "Page license")) << line;
    }
}

TEST(NsisStrings, RuntimeTextIsEscapedForTheInstaller) {
    const std::pair<std::string, std::string> cases[] = {
        {"2.0", "\"2.0\""},
        {"a$b", "\"a${U+24}${U+24}b\""},
        {"$EXEDIR", "\"${U+24}${U+24}EXEDIR\""},
        {"${DEFINE}", "\"${U+24}${U+24}{DEFINE}\""},
        {"$%PATH%", "\"${U+24}${U+24}%PATH%\""},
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

// This text is read once, by makensis, so a dollar sign becomes a single ${U+24}. Double quotes
// are preferred, then single quotes, then backticks, depending on which do not occur in the text.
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
    // An empty result means the text cannot be written, because it holds all three quote
    // characters or a line break. A text that can be written has at least its quotes, so the two
    // cannot be confused.
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(nsis_compile_string(text), expected);
    }
}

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

}  // namespace
