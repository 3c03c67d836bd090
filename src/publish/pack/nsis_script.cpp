#include "publish/pack/nsis_script.h"

#include <sstream>
#include <vector>

#include "update/reserve.h"

namespace {

// The installer's functions, the same for every package: they take every
// name from the staged plan when the installer runs. Registers $0-$6 are
// scratch; System::Call gets paths only through registers (r1, r2), so that
// no name is ever parsed as part of a call's definition.
const char* const functions = R"(; $Line "K NNNNNN path" of a plan: the entry's kind, number and paths.
Function ParseEntry
  StrCpy $Kind $Line 1
  StrCpy $Index $Line 6 2
  StrCpy $Path $Line "" 9
  trim:
    StrCpy $0 $Path 1 -1
    StrCmp $0 "$\n" cut
    StrCmp $0 "$\r" cut trimmed
    cut:
    StrCpy $Path $Path -1
    Goto trim
  trimmed:
  StrCpy $Dest "$UpdaterDir\$Path"
  StrCpy $New "$Run\new\$Index"
  StrCpy $Old "$Run\old\$Index"
FunctionEnd

; Swaps one entry in: a folder is made (a marker says so, for the undo); a
; file is replaced in one step where it can be (a hard link keeps the old
; one), and otherwise, when it is in use, renamed aside before the new one
; takes its name. Sets $Failed and $Why when it cannot.
Function SwapIn
  StrCmp $Kind "D" folder
  IfFileExists "$Dest\*.*" in_the_way
  IfFileExists "$Dest" 0 absent
  ; A file another program holds without delete sharing can be neither
  ; replaced nor renamed: stop before anything of it changes.
  StrCpy $2 $Dest
  System::Call 'kernel32::CreateFileW(w r2, i 0x10000, i 7, p 0, i 3, i 0, p 0) i .r0'
  IntCmp $0 -1 held
  System::Call 'kernel32::CloseHandle(i r0)'
  ; A running program (or a read-only file) can be renamed but not
  ; replaced: aside, then in.
  System::Call 'kernel32::CreateFileW(w r2, i 0x40010000, i 7, p 0, i 3, i 0, p 0) i .r0'
  IntCmp $0 -1 aside
  System::Call 'kernel32::CloseHandle(i r0)'
  StrCpy $1 $Old
  System::Call 'kernel32::CreateHardLinkW(w r1, w r2, p 0) i .r0'
  StrCmp $0 0 aside
  StrCpy $1 $New
  StrCpy $2 $Dest
  System::Call 'kernel32::MoveFileExW(w r1, w r2, i 9) i .r0'
  StrCmp $0 0 0 done
  StrCpy $1 $Old
  System::Call 'kernel32::DeleteFileW(w r1) i .r0'
  StrCmp $0 0 failed
  aside:
  StrCpy $1 $Dest
  StrCpy $2 $Old
  System::Call 'kernel32::MoveFileExW(w r1, w r2, i 8) i .r0'
  StrCmp $0 0 failed
  absent:
  StrCpy $1 $New
  StrCpy $2 $Dest
  System::Call 'kernel32::MoveFileExW(w r1, w r2, i 8) i .r0'
  StrCmp $0 0 failed done
  folder:
  IfFileExists "$Dest\*.*" done
  IfFileExists "$Dest" in_the_way
  ClearErrors
  FileOpen $0 "$Old" w
  IfErrors failed
  FileClose $0
  StrCpy $1 $Dest
  System::Call 'kernel32::CreateDirectoryW(w r1, p 0) i .r0'
  StrCmp $0 0 failed done
  held:
  StrCpy $Why "cannot replace $Dest: another program holds it open"
  StrCpy $Failed 1
  Return
  in_the_way:
  StrCpy $Why "cannot write $Dest: something else is in its place"
  StrCpy $Failed 1
  Return
  failed:
  StrCpy $Why "cannot write $Dest"
  StrCpy $Failed 1
  done:
FunctionEnd

; Undoes one entry, whatever step of SwapIn it reached, and can be repeated:
; the old file goes back to its name, the new one to the run's folder.
Function UndoOne
  StrCmp $Kind "D" folder
  IfFileExists "$New" 0 moved_in
  IfFileExists "$Old" 0 done
  IfFileExists "$Dest" 0 put_back
  ; Only linked: the old file is still in its place.
  StrCpy $1 $Old
  System::Call 'kernel32::DeleteFileW(w r1) i .r0'
  Goto done
  put_back:
  StrCpy $1 $Old
  StrCpy $2 $Dest
  System::Call 'kernel32::MoveFileExW(w r1, w r2, i 8) i .r0'
  StrCmp $0 0 failed done
  moved_in:
  IfFileExists "$Old" 0 gone
  ; In one step where it can; the marker tells a repeated undo that the
  ; name holds the old file again.
  ClearErrors
  FileOpen $0 "$Old.back" w
  IfErrors in_two_steps
  FileClose $0
  StrCpy $1 $Old
  StrCpy $2 $Dest
  System::Call 'kernel32::MoveFileExW(w r1, w r2, i 9) i .r0'
  StrCmp $0 0 0 done
  Delete "$Old.back"
  in_two_steps:
  StrCpy $1 $Dest
  StrCpy $2 $New
  System::Call 'kernel32::MoveFileExW(w r1, w r2, i 8) i .r0'
  StrCmp $0 0 failed put_back
  gone:
  IfFileExists "$Old.back" done
  ; It was not there before.
  IfFileExists "$Dest" 0 done
  StrCpy $1 $Dest
  StrCpy $2 $New
  System::Call 'kernel32::MoveFileExW(w r1, w r2, i 8) i .r0'
  StrCmp $0 0 failed done
  folder:
  IfFileExists "$Old" 0 done
  ; Only when empty: a folder someone else filled meanwhile stays.
  StrCpy $1 $Dest
  System::Call 'kernel32::RemoveDirectoryW(w r1) i .r0'
  Delete "$Old"
  Goto done
  failed:
  StrCpy $Failed 1
  done:
FunctionEnd

; Carries out $Run's plan, stopping at the first entry that fails.
Function InstallAll
  ClearErrors
  FileOpen $Plan "$Run\plan.txt" r
  IfErrors failed
  next:
    ClearErrors
    FileReadUTF16LE $Plan $Line
    IfErrors end
    Call ParseEntry
    DetailPrint "$Dest"
    Call SwapIn
    StrCmp $Failed 1 end next
  end:
  FileClose $Plan
  Return
  failed:
  StrCpy $Why "cannot read $Run\plan.txt"
  StrCpy $Failed 1
FunctionEnd

; Undoes $Run's plan in reverse; $Failed stays set when an entry could not
; be put back (the journal is then kept for the next installer).
Function UndoAll
  StrCpy $Failed 0
  ClearErrors
  FileOpen $Plan "$Run\undo.txt" r
  IfErrors failed
  next:
    ClearErrors
    FileReadUTF16LE $Plan $Line
    IfErrors end
    Call ParseEntry
    Call UndoOne
    Goto next
  end:
  FileClose $Plan
  Return
  failed:
  StrCpy $Failed 1
FunctionEnd

; $1 the journal's new state, written beside it and renamed over it.
Function WriteJournal
  ClearErrors
  FileOpen $0 "$Run\journal.new" w
  IfErrors failed
  FileWrite $0 "$1"
  IfErrors failed_open
  FileClose $0
  StrCpy $1 "$Run\journal.new"
  StrCpy $2 "$Run\journal"
  System::Call 'kernel32::MoveFileExW(w r1, w r2, i 9) i .r0'
  StrCmp $0 0 failed
  Return
  failed_open:
  FileClose $0
  failed:
  StrCpy $Why "cannot write the journal $Run\journal"
  StrCpy $Failed 1
FunctionEnd

; Settles what an earlier installer left in $Run: a run killed while
; swapping is undone; a finished one leaves only old files to remove.
Function SettleRun
  StrCpy $1 ""
  ClearErrors
  FileOpen $0 "$Run\journal" r
  IfErrors settled
  FileRead $0 $1
  FileClose $0
  StrCmp $1 "swapping" 0 settled
  ; Killed after currentVersion (the plan's last entry, the undo list's
  ; first) was swapped in: the new version is whole, only its journal was
  ; not told. Otherwise undone.
  ClearErrors
  FileOpen $0 "$Run\undo.txt" r
  IfErrors undo
  FileReadUTF16LE $0 $Line
  FileClose $0
  Call ParseEntry
  IfFileExists "$New" undo
  IfFileExists "$Old.back" undo settled
  undo:
  DetailPrint "undoing an unfinished installation"
  Call UndoAll
  StrCmp $Failed 1 0 settled
  StrCpy $Why "an earlier installation that did not finish cannot be undone in $Run"
  Return
  settled:
  Delete "$Run\journal"
  RMDir /r "$Run"
FunctionEnd

Function SettleAll
  StrCpy $Failed 0
  FindFirst $R0 $R1 "$Work\*"
  loop:
    StrCmp $R1 "" end
    StrCmp $R1 "." next
    StrCmp $R1 ".." next
    StrCpy $Run "$Work\$R1"
    Call SettleRun
    StrCmp $Failed 1 end
  next:
    FindNext $R0 $R1
    Goto loop
  end:
  FindClose $R0
FunctionEnd

; $0 is 1 when the files $1 and $2 hold the same bytes.
Function SameBytes
  StrCpy $0 0
  ClearErrors
  FileOpen $3 $1 r
  IfErrors done
  FileOpen $4 $2 r
  IfErrors close_first
  loop:
    ClearErrors
    FileReadByte $3 $5
    IfErrors first_ended
    FileReadByte $4 $6
    IfErrors close_both
    StrCmp $5 $6 loop close_both
  first_ended:
    ClearErrors
    FileReadByte $4 $6
    IfErrors 0 close_both
    StrCpy $0 1
  close_both:
  FileClose $4
  close_first:
  FileClose $3
  done:
FunctionEnd

; NSIS ends the installation on its own when a file cannot be unpacked (a
; full disk): what this run unpacked or swapped goes as after any failure.
Function .onInstFailed
  StrCmp $Run "" done
  IfFileExists "$Run\journal" 0 unpacked_only
  Call UndoAll
  StrCmp $Failed 1 done
  Delete "$Run\journal"
  unpacked_only:
  RMDir /r "$Run"
  RMDir "$Work"
  done:
FunctionEnd

Function Fail
  RMDir "$Work"
  DetailPrint "$Why"
  MessageBox MB_ICONSTOP "$Why" /SD IDOK
  SetErrorLevel )";

const char* const install_body = R"(  StrCpy $Work "$UpdaterDir\pack-install"
  CreateDirectory "$Work"
  Call SettleAll
  StrCmp $Failed 1 0 +2
    Call Fail
  Call CheckSpace
  StrCmp $Failed 1 0 +2
    Call Fail
  ; This run's folder: the plan and the new files, unpacked beside the
  ; installation; nothing of it changes until every one is written.
  StrCpy $0 1
  fresh:
    IfFileExists "$Work\$0" 0 +3
    IntOp $0 $0 + 1
    Goto fresh
  StrCpy $Run "$Work\$0"
  CreateDirectory "$Run\old"
  SetOutPath "$Run"
  ClearErrors
  File /r "payload\*"
  IfErrors 0 unpacked
    StrCpy $Why "cannot unpack the new files into $Run"
    RMDir /r "$Run"
    Call Fail
  unpacked:
  SetOutPath "$UpdaterDir"
  StrCpy $1 "swapping"
  Call WriteJournal
  StrCmp $Failed 1 0 +3
    RMDir /r "$Run"
    Call Fail
)";

const char* const commit_body = R"(  Call InstallAll
  StrCmp $Failed 1 undo
  StrCpy $1 "done"
  Call WriteJournal
  StrCmp $Failed 1 undo
  ; The new version is whole: what is left are the old files.
  Delete "$Run\journal"
  RMDir /r "$Run"
  RMDir "$Work"
  Goto installed
  undo:
  Push $Why
  Call UndoAll
  Pop $Why
  StrCmp $Failed 1 +3
    Delete "$Run\journal"
    RMDir /r "$Run"
  Call Fail
  installed:
)";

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

void write_header(Script& s, const PackValues& values, const std::string& name) {
    s.line("Unicode true");
    s.line("; Made by updater-publish pack in its staging folder: payload\\ holds the plan");
    s.line("; (the names, read when the installer runs) and the new files by number.");
    s.line("; It runs as the user (asInvoker), honours /S and asks nothing.");
    s.line("SetCompressor /SOLID lzma");
    s.line("RequestExecutionLevel user");
    s.line("Name " + nsis_runtime_string(values.first ? name : name + " " + values.version));
    s.line("OutFile \"out.exe\"");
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
    s.line("VIAddVersionKey \"ProductName\" " + nsis_compile_string(name));
    s.line("VIAddVersionKey \"ProductVersion\" " + nsis_compile_string(values.version));
    s.line("VIAddVersionKey \"FileVersion\" " + nsis_compile_string(values.version));
    s.line("VIAddVersionKey \"FileDescription\" " +
           nsis_compile_string(name + (values.first ? " setup" : " update")));
    if (!values.publisher.empty()) {
        s.line("VIAddVersionKey \"CompanyName\" " + nsis_compile_string(values.publisher));
        s.line("VIAddVersionKey \"LegalCopyright\" " + nsis_compile_string(values.publisher));
    }
    if (values.first) {
        // The per-user layout; /D= chooses another folder.
        s.line("InstallDir \"$LOCALAPPDATA\\Programs\\" + inside(name) + "\"");
    }
    s.line();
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
    s.line("  StrCpy $1 $UpdaterDir");
    s.line("  System::Call 'kernel32::GetDiskFreeSpaceExW(w r1, *l .r2, *l .r3, *l .r4) i .r0'");
    s.line("  StrCmp $0 0 done");
    s.line("  System::Int64Op $3 / 100");
    s.line("  Pop $5");
    s.line("  System::Int64Op $5 * " + std::to_string(reserve_volume_percent));
    s.line("  Pop $5");
    s.line("  System::Int64Op $5 > " + cap);
    s.line("  Pop $6");
    s.line("  StrCmp $6 1 0 +2");
    s.line("    StrCpy $5 " + cap);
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
    std::string steps = values.settings.patch;
    const std::size_t slash = steps.find_last_of("\\/");
    steps = slash == std::string::npos ? "" : steps.substr(0, slash);
    std::size_t depth = 0;
    std::string step;
    for (const char c : steps + "\\") {
        if (c == '\\' || c == '/') {
            if (!step.empty() && step != ".") ++depth;
            step.clear();
        } else {
            step += c;
        }
    }
    for (std::size_t i = 0; i < depth; ++i) folder += "\\..";
    return folder;
}

void write_on_init(Script& s, const PackValues& values, const ScriptFacts& facts,
                   const std::string& name) {
    const std::string refusal = "This is an update of " + name +
                                ", run by its updater. To install " + name + ", run its installer.";
    s.line("; Only from an installation of this application: its updater, and settings");
    s.line("; that are byte for byte the ones this package was built for (or the ones it");
    s.line("; installs). Anywhere else (a Downloads folder, another application's");
    s.line("; updater) it writes nothing and says so; under /S through its exit code only.");
    s.line("Function .onInit");
    s.line("  StrCpy $UpdaterDir \"" + updater_folder_expression(values) + "\"");
    s.line("  IfFileExists \"$UpdaterDir\\updater.cfg\" 0 refuse");
    s.line("  IfFileExists \"$UpdaterDir\\" + inside(values.updater_name) + "\" 0 refuse");
    s.line("  InitPluginsDir");
    s.line("  File \"/oname=$PLUGINSDIR\\expected.cfg\" \"expected.cfg\"");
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
    s.line("  MessageBox MB_ICONSTOP " + nsis_runtime_string(refusal) + " /SD IDOK");
    s.line("  SetErrorLevel " + std::to_string(installer_exit_not_installation));
    s.line("  Quit");
    s.line("  mine:");
    s.line("FunctionEnd");
    s.line();
}

void write_first_steps(Script& s, const PackValues& values, const std::string& name) {
    const std::string uninstall_key =
        "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + values.settings.appName;
    const std::string key = nsis_runtime_string(uninstall_key);
    const std::string updater = "\"$UpdaterDir\\" + inside(values.updater_name) + "\"";
    s.line("  ClearErrors");
    s.line("  WriteUninstaller \"$INSTDIR\\uninstall.exe\"");
    s.line("  IfErrors 0 +3");
    s.line("    StrCpy $Why \"cannot write $INSTDIR\\uninstall.exe\"");
    s.line("    Goto undo");
    s.line("  ; The user starts the application through the updater.");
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
    s.line("  WriteRegStr HKCU " + key + " \"UninstallString\" '\"$INSTDIR\\uninstall.exe\"'");
    s.line("  WriteRegStr HKCU " + key +
           " \"QuietUninstallString\" '\"$INSTDIR\\uninstall.exe\" /S'");
    s.line("  WriteRegDWORD HKCU " + key + " \"NoModify\" 1");
    s.line("  WriteRegDWORD HKCU " + key + " \"NoRepair\" 1");
}

void write_uninstaller(Script& s, const PackValues& values, const std::string& name) {
    const std::string uninstall_key =
        "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + values.settings.appName;
    s.line();
    s.line("Section \"Uninstall\"");
    s.line("  SetShellVarContext current");
    s.line("  Delete \"$SMPROGRAMS\\" + inside(name) + ".lnk\"");
    s.line("  ; Everything the updater and later installers write lies in these.");
    for (const auto& [entry, folder] : first_install_entries(values)) {
        const std::string path = "\"$INSTDIR\\" + inside(entry) + "\"";
        s.line((folder ? "  RMDir /r " : "  Delete ") + path);
    }
    s.line("  Delete \"$INSTDIR\\uninstall.exe\"");
    s.line("  RMDir \"$INSTDIR\"");
    s.line("  DeleteRegKey HKCU " + nsis_runtime_string(uninstall_key));
    s.line("SectionEnd");
}

}  // namespace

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
    for (const char candidate : {'"', '\'', '`'}) {
        if (text.find(candidate) == std::string::npos) {
            quote = candidate;
            break;
        }
    }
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
    const std::string name = values.name.empty() ? values.settings.appName : values.name;
    Script s;
    write_header(s, values, name);
    if (values.first && !facts.uninstaller_finalize.empty()) s.line(facts.uninstaller_finalize);
    s.raw(functions);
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
        s.line("  StrCpy $UpdaterDir \"" + updater_folder_expression(values) + "\"");
        s.line("  CreateDirectory \"$UpdaterDir\"");
    }
    s.raw(install_body);
    if (values.first) write_first_steps(s, values, name);
    s.line("  ; The plan ends with the settings (when it brings new ones) and");
    s.line("  ; currentVersion, each swapped in one step.");
    s.raw(commit_body);
    s.line("SectionEnd");
    if (values.first) write_uninstaller(s, values, name);
    return "\xEF\xBB\xBF" + s.text();
}
