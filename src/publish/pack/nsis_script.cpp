/*
 * Builds the whole NSIS script of an installer as one string, for a first installation or an
 * update. nsis_script drives it: header, fixed functions, space check, .onInit for an update, then
 * a section whose start and end are fixed text, with the first installer's own steps between them.
 * The fixed function text stops in the middle of a SetErrorLevel line, so the exit code has to be
 * appended right after it. At run time the parts share global script variables: $UpdaterDir and
 * $Work must be set before the fixed section text uses them, and $Why and $Failed carry a failure.
 * Text from the pack values goes through one of two encoders, chosen by whether makensis or the
 * running installer reads it.
 */
#include "publish/pack/nsis_script.h"

#include <sstream>
#include <vector>

#include "publish/pack/nsis_functions.h"
#include "publish/rules/settings_digest.h"
#include "update/reserve.h"

namespace {

// Collects the script in call order. line ends its text with a line break and raw does not, which
// lets a fixed part stop in mid-line and the next call complete it.
class Script {
public:
    void line(const std::string& text = "") { text_ << text << "\n"; }
    void raw(const char* text) { text_ << text; }
    std::string text() const { return text_.str(); }

private:
    std::ostringstream text_;
};

// A runtime string's text without its quotes.
std::string inside(const std::string& text) {
    const std::string quoted = nsis_runtime_string(text);
    return quoted.substr(1, quoted.size() - 2);
}

void write_header(Script& s, const PackValues& values, const ScriptFacts& facts,
                  const std::string& name) {
    s.line("Unicode true");
    s.line("; Made by updater-publish pack in its staging folder: payload\\ holds the plan");
    s.line("; (the names, read when the installer runs) and the new files by number.");
    s.line("; It runs as the user (asInvoker), honours /S and asks nothing.");
    s.line("SetCompressor /SOLID lzma");
    s.line("RequestExecutionLevel user");
    s.line("Name " + nsis_runtime_string(values.first ? name : name + " " + values.version));
    s.line("OutFile \"out.exe\"");
    // The icon is staged under a fixed name, so its real path never enters the script. An update
    // writes no uninstaller and so sets no icon for one.
    if (!values.icon.empty()) {
        s.line("Icon \"icon.ico\"");
        if (values.first) s.line("UninstallIcon \"icon.ico\"");
    }
    s.line("AutoCloseWindow true");
    s.line("ShowInstDetails show");
    s.line("SilentInstall normal");
    s.line("; The version verbatim in ProductVersion, which the tool compares with the");
    s.line("; manifest's; VIProductVersion takes numbers only.");
    s.line("VIProductVersion \"" + numeric_product_version(values.version) + "\"");
    // makensis itself reads these values, so they take the compile-time encoding, while Name above
    // takes the run-time one. The encoder chooses and adds the quotes, so none are written here.
    s.line("VIAddVersionKey \"ProductName\" " + nsis_compile_string(name));
    s.line("VIAddVersionKey \"ProductVersion\" " + nsis_compile_string(values.version));
    s.line("VIAddVersionKey \"FileVersion\" " + nsis_compile_string(values.version));
    s.line("VIAddVersionKey \"FileDescription\" " +
           nsis_compile_string(name + (values.first ? " setup" : " update")));
    if (!values.publisher.empty()) {
        s.line("VIAddVersionKey \"CompanyName\" " + nsis_compile_string(values.publisher));
        s.line("VIAddVersionKey \"LegalCopyright\" " + nsis_compile_string(values.publisher));
    }
    // check reads back which settings the package installs: its files stay compressed.
    if (!facts.settings_sha256.empty())
        s.line(std::string("VIAddVersionKey \"") + settings_digest_key + "\" \"" +
               facts.settings_sha256 + "\"");
    // An update gets no InstallDir: it finds its target from $EXEDIR, in
    // updater_folder_expression.
    if (values.first) {
        // The per-user layout; /D= chooses another folder.
        s.line("InstallDir \"$LOCALAPPDATA\\Programs\\" + inside(name) + "\"");
    }
    s.line();
    // makensis wants a variable declared before the code that uses it, so these stand ahead of the
    // functions. They are global: CheckSpace, for one, reports through $Why and $Failed instead of
    // returning a value.
    for (const char* variable : {"UpdaterDir", "Work", "Run", "Kind", "Index", "Path", "Dest",
                                 "New", "Old", "Line", "Plan", "Why", "Failed"}) {
        s.line(std::string("Var ") + variable);
    }
    s.line();
    s.line("Page instfiles");
    if (values.first) s.line("UninstPage instfiles");
    s.line();
}

// The space check: the new files and the updater's reserve, which scales
// with the volume (the same rule as the updater's).
void write_space_check(Script& s, unsigned long long staged_bytes) {
    const std::string cap = std::to_string(reserve_cap_bytes);
    s.line("; Free space for the new files beside the old, and the reserve the updater");
    s.line("; keeps: the smaller of " + cap + " bytes and " +
           std::to_string(reserve_volume_percent) + " % of the volume.");
    s.line("Function CheckSpace");
    // The call fills $2 with the bytes free to this user and $3 with the size of the volume; $4 is
    // not used afterwards.
    s.line("  StrCpy $1 $UpdaterDir");
    s.line("  System::Call 'kernel32::GetDiskFreeSpaceExW(w r1, *l .r2, *l .r3, *l .r4) i .r0'");
    // When the call itself fails, $0 is 0 and the check is skipped with $Failed left as it was.
    s.line("  StrCmp $0 0 done");
    // Int64Op is used because these sizes do not fit 32 bits. It leaves each result on the stack,
    // so every operation needs its Pop. If the percentage were 5, a volume of 200000 bytes would
    // give 2000 and then a reserve of 10000.
    s.line("  System::Int64Op $3 / 100");
    s.line("  Pop $5");
    s.line("  System::Int64Op $5 * " + std::to_string(reserve_volume_percent));
    s.line("  Pop $5");
    s.line("  System::Int64Op $5 > " + cap);
    s.line("  Pop $6");
    // On 1 the next line lowers the reserve to the cap; otherwise +2 jumps over it. The jump
    // counts instructions, so nothing may be put between the two lines.
    s.line("  StrCmp $6 1 0 +2");
    s.line("    StrCpy $5 " + cap);
    // The size of the new files is fixed when the script is made; only the reserve is worked out
    // on the user's machine. $6 is then the total needed, compared with $2 below.
    s.line("  System::Int64Op $5 + " + std::to_string(staged_bytes));
    s.line("  Pop $6");
    s.line("  System::Int64Op $2 < $6");
    s.line("  Pop $0");
    s.line("  StrCmp $0 1 0 done");
    s.line("  StrCpy $Why \"not enough free space for the update: it needs $6 bytes free in "
           "$UpdaterDir (its files and the reserve), $2 are\"");
    s.line("  StrCpy $Failed 1");
    s.line("  done:");
    s.line("FunctionEnd");
    s.line();
}

std::string updater_folder_expression(const PackValues& values) {
    if (values.first) {
        std::string dir = values.updater_dir;
        while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
        return "$INSTDIR\\" + inside(dir);
    }
    // The package runs as patch from the updater's folder or one below it.
    std::string folder = "$EXEDIR";
    // One step up for each folder between the updater's folder and the package: a depth of 2 gives
    // $EXEDIR\..\.., a depth of 0 leaves $EXEDIR itself.
    for (std::size_t i = 0; i < patch_folder_depth(values.settings); ++i) folder += "\\..";
    return folder;
}

// NSIS calls .onInit before the section, so Quit here ends the run before anything is installed.
// The tests go from the two files to the mutex to the settings. Control falls from the last
// comparison into refuse, so no other code may come between them.
void write_on_init(Script& s, const PackValues& values, const ScriptFacts& facts,
                   const std::string& name) {
    const std::string refusal = "This is an update of " + name +
                                ", run by its updater. To install " + name + ", run its installer.";
    s.line("; Only from an installation of this application: its updater's folder, and");
    s.line("; either that updater running (it holds its mutex while the installer runs;");
    s.line("; a mutex this user may not open, an elevated updater's, is there too) or");
    s.line("; settings byte for byte the ones this package was built for (or the ones it");
    s.line("; installs), as when it is run by hand. Anywhere else (a Downloads folder,");
    s.line("; another application's installation) it writes nothing and says so; under");
    s.line("; /S through its exit code only. The mutex's name is read from a staged file.");
    s.line("Function .onInit");
    s.line("  StrCpy $UpdaterDir \"" + updater_folder_expression(values) + "\"");
    s.line("  IfFileExists \"$UpdaterDir\\updater.cfg\" 0 refuse");
    s.line("  IfFileExists \"$UpdaterDir\\" + inside(values.updater_name) + "\" 0 refuse");
    // $PLUGINSDIR is a temporary folder that NSIS removes at the end, so the files unpacked for
    // these tests stay out of the installation. InitPluginsDir has to create it first.
    s.line("  InitPluginsDir");
    s.line("  File \"/oname=$PLUGINSDIR\\instance.txt\" \"instance.txt\"");
    // The error flag is sticky; cleared here, it tells only of FileOpen. Without a readable mutex
    // name the decision is left to the settings.
    s.line("  ClearErrors");
    s.line("  FileOpen $0 \"$PLUGINSDIR\\instance.txt\" r");
    s.line("  IfErrors settings");
    s.line("  FileReadUTF16LE $0 $1");
    s.line("  FileClose $0");
    s.line("  ; SYNCHRONIZE; ERROR_ACCESS_DENIED (5) when it exists but is not ours to open.");
    // ?e pushes the call's last error onto the stack after the result, and the Pop below must take
    // it off again. A handle of 0 means the mutex was not opened; only then does the error code
    // matter.
    s.line("  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w r1) p.r0 ?e'");
    s.line("  Pop $2");
    s.line("  StrCmp $0 0 not_held");
    s.line("    System::Call 'kernel32::CloseHandle(p r0)'");
    s.line("    Goto mine");
    s.line("  not_held:");
    s.line("  StrCmp $2 5 mine");
    s.line("  settings:");
    s.line("  File \"/oname=$PLUGINSDIR\\expected.cfg\" \"expected.cfg\"");
    // SameBytes takes the two paths in $1 and $2 and answers 1 in $0 when they match. The second
    // comparison sets only $1 again, so it depends on $2 still naming updater.cfg.
    s.line("  StrCpy $1 \"$PLUGINSDIR\\expected.cfg\"");
    s.line("  StrCpy $2 \"$UpdaterDir\\updater.cfg\"");
    s.line("  Call SameBytes");
    s.line("  StrCmp $0 1 mine");
    if (facts.next_settings) {
        s.line("  File \"/oname=$PLUGINSDIR\\next.cfg\" \"next.cfg\"");
        s.line("  StrCpy $1 \"$PLUGINSDIR\\next.cfg\"");
        s.line("  Call SameBytes");
        s.line("  StrCmp $0 1 mine");
    }
    s.line("  refuse:");
    // /SD IDOK answers the box by itself under /S; without it a silent run would wait for a click.
    s.line("  MessageBox MB_ICONSTOP " + nsis_runtime_string(refusal) + " /SD IDOK");
    s.line("  SetErrorLevel " + std::to_string(installer_exit_not_installation));
    s.line("  Quit");
    s.line("  mine:");
    s.line("FunctionEnd");
    s.line();
}

// The first installer's entry in the list of installed programs (HKCU).
std::string uninstall_key(const PackValues& values) {
    // Made from appName, not from the display name, and used by both the installing section and
    // the uninstaller, so that the key removed is the key written. It comes back with its quotes.
    return nsis_runtime_string("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" +
                               values.settings.appName);
}

// Goes between the fixed start and end of the section. The label undo is not defined here: labels
// belong to their section, so the fixed text around these lines must hold it.
void write_first_steps(Script& s, const PackValues& values, const std::string& name) {
    const std::string key = uninstall_key(values);
    const std::string updater = "\"$UpdaterDir\\" + inside(values.updater_name) + "\"";
    s.line("  ClearErrors");
    s.line("  WriteUninstaller \"$INSTDIR\\uninstall.exe\"");
    // Without an error +3 jumps over the two lines that follow, so their number must stay two.
    s.line("  IfErrors 0 +3");
    s.line("    StrCpy $Why \"cannot write $INSTDIR\\uninstall.exe\"");
    s.line("    Goto undo");
    s.line("  ; The user starts the application through the updater.");
    // The empty string fills the place of the shortcut's parameters, so that the icon lands in the
    // next one. Without an icon the shortcut shows the updater's own.
    s.line("  CreateShortcut \"$SMPROGRAMS\\" + inside(name) + ".lnk\" " + updater +
           (values.icon.empty() ? "" : " \"\" \"$INSTDIR\\app.ico\""));
    s.line("  WriteRegStr HKCU " + key + " \"DisplayName\" " + nsis_runtime_string(name));
    s.line("  WriteRegStr HKCU " + key + " \"DisplayVersion\" " +
           nsis_runtime_string(values.version));
    if (!values.publisher.empty()) {
        s.line("  WriteRegStr HKCU " + key + " \"Publisher\" " +
               nsis_runtime_string(values.publisher));
    }
    s.line("  WriteRegStr HKCU " + key + " \"DisplayIcon\" " +
           (values.icon.empty() ? updater : "\"$INSTDIR\\app.ico\""));
    s.line("  WriteRegStr HKCU " + key + " \"InstallLocation\" \"$INSTDIR\"");
    // The outer single quotes let the stored command keep its double quotes, which hold a path
    // with blanks together.
    s.line("  WriteRegStr HKCU " + key + " \"UninstallString\" '\"$INSTDIR\\uninstall.exe\"'");
    s.line("  WriteRegStr HKCU " + key +
           " \"QuietUninstallString\" '\"$INSTDIR\\uninstall.exe\" /S'");
    s.line("  WriteRegDWORD HKCU " + key + " \"NoModify\" 1");
    s.line("  WriteRegDWORD HKCU " + key + " \"NoRepair\" 1");
}

void write_uninstaller(Script& s, const PackValues& values, const std::string& name) {
    s.line();
    s.line("Section \"Uninstall\"");
    s.line("  SetShellVarContext current");
    s.line("  Delete \"$SMPROGRAMS\\" + inside(name) + ".lnk\"");
    s.line("  ; Everything the updater and later installers write lies in these.");
    // Folders go with all they hold, single files by name.
    for (const auto& [entry, folder] : first_install_entries(values)) {
        const std::string path = "\"$INSTDIR\\" + inside(entry) + "\"";
        s.line((folder ? "  RMDir /r " : "  Delete ") + path);
    }
    s.line("  Delete \"$INSTDIR\\uninstall.exe\"");
    // Without /r this removes the folder only when it is empty, so files the user put there, and
    // the folder with them, stay.
    s.line("  RMDir \"$INSTDIR\"");
    s.line("  DeleteRegKey HKCU " + uninstall_key(values));
    s.line("SectionEnd");
}

}  // namespace

// Works byte by byte: the bytes of a longer UTF-8 character are all above 0x7F and match no case,
// so they pass unchanged. The text 5$ becomes "5${U+24}${U+24}", which makensis stores as 5$$ and
// the installer shows as 5$.
std::string nsis_runtime_string(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
            case '$':
                quoted += "${U+24}${U+24}";
                break;
            case '"':
                quoted += "$\\\"";
                break;
            case '\r':
                quoted += "$\\r";
                break;
            case '\n':
                quoted += "$\\n";
                break;
            case '\t':
                quoted += "$\\t";
                break;
            default:
                quoted += c;
        }
    }
    return quoted + "\"";
}

std::string nsis_compile_string(const std::string& text) {
    if (text.find_first_of("\r\n") != std::string::npos) return "";
    char quote = 0;
    // The first quote character the text lacks is taken: Demo gets double quotes, and a text with
    // both a double and a single quote gets backticks. Nothing inside then needs escaping but the
    // dollar sign.
    for (const char candidate : {'"', '\'', '`'}) {
        if (text.find(candidate) == std::string::npos) {
            quote = candidate;
            break;
        }
    }
    // An empty result means the text cannot be written; an empty text still gives two quote
    // characters.
    if (quote == 0) return "";
    std::string quoted(1, quote);
    for (const char c : text) {
        if (c == '$') {
            quoted += "${U+24}";
        } else {
            quoted += c;
        }
    }
    return quoted + quote;
}

std::string numeric_product_version(const std::string& version) {
    std::vector<unsigned long> numbers;
    std::size_t i = 0;
    while (numbers.size() < 4 && i < version.size() && version[i] >= '0' && version[i] <= '9') {
        unsigned long number = 0;
        while (i < version.size() && version[i] >= '0' && version[i] <= '9') {
            // Version resources hold 16 bits for each number. Limiting after every digit, so that
            // 70000 becomes 65535, also keeps a long run of digits from overflowing.
            number = std::min(65535ul, number * 10 + static_cast<unsigned long>(version[i] - '0'));
            ++i;
        }
        numbers.push_back(number);
        if (i < version.size() && version[i] == '.') {
            ++i;
        } else {
            break;
        }
    }
    numbers.resize(4, 0);
    return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
           std::to_string(numbers[2]) + "." + std::to_string(numbers[3]);
}

std::string nsis_script(const PackValues& values, const ScriptFacts& facts) {
    const std::string& name = display_name(values);
    Script s;
    write_header(s, values, facts, name);
    if (values.first && !facts.uninstaller_finalize.empty()) s.line(facts.uninstaller_finalize);
    // This text ends inside Fail, after SetErrorLevel and a blank. The next three lines give the
    // exit code and close the function, so nothing may come between.
    s.raw(nsis_functions);
    s.line(std::to_string(installer_exit_failed));
    s.line("  Quit");
    s.line("FunctionEnd");
    s.line();
    write_space_check(s, facts.staged_bytes);
    if (!values.first) write_on_init(s, values, facts, name);

    s.line("Section");
    if (values.first) {
        s.line("  ; The shortcut and the uninstall entry are the current user's.");
        s.line("  SetShellVarContext current");
        // A first installer has no .onInit, so $UpdaterDir is set here. The folder is created at
        // once because GetDiskFreeSpaceExW in CheckSpace needs one that exists.
        s.line("  StrCpy $UpdaterDir \"" + updater_folder_expression(values) + "\"");
        s.line("  CreateDirectory \"$UpdaterDir\"");
    }
    // The working folder lies below $UpdaterDir, the folder whose volume CheckSpace measures.
    s.line("  StrCpy $Work \"$UpdaterDir\\" + std::string(pack_work_folder) + "\"");
    s.raw(nsis_install_body);
    // Stands before the swaps of the closing part, so a failed uninstaller is found while no swap
    // has been made.
    if (values.first) write_first_steps(s, values, name);
    s.line("  ; The plan ends with the settings (when it brings new ones) and");
    s.line("  ; currentVersion, each swapped in one step.");
    s.raw(nsis_commit_body);
    s.line("SectionEnd");
    if (values.first) write_uninstaller(s, values, name);
    // The byte-order mark makes makensis read the script as UTF-8 instead of the machine's code
    // page.
    return "\xEF\xBB\xBF" + s.text();
}
