/*
 * Carries out a staged plan as a transaction that can be undone after a failure or a kill. The
 * install body settles earlier runs, unpacks into a new folder and journals "swapping"; the commit
 * body then swaps the entries in and journals "done", or undoes them. ParseEntry turns each plan
 * line into $Dest, $New and $Old, and which of those exist tells UndoOne how far an entry got.
 * $Failed and $Why carry the outcome between functions, so callers test $Failed after each call.
 * The functions' text stops inside Fail, after SetErrorLevel, so whatever is appended must begin
 * with the exit code.
 */
#include "publish/pack/nsis_functions.h"

// The installer's functions, the same for every package: they take every
// name from the staged plan when the installer runs. Registers $0-$6 are
// scratch; System::Call gets paths only through registers (r1, r2), so that
// no name is ever parsed as part of a call's definition.
const char* const nsis_functions = R"(; $Line "K NNNNNN path" of a plan: the entry's kind, number and paths.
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

// Earlier runs are settled first, so a half-swapped installation is whole again before this run
// starts. The fresh loop takes the first free number: with 1 and 2 present it uses 3. The new
// files have to be on the installation's volume, since SwapIn's hard links and renames do not
// cross volumes. The journal is written only after unpacking; a run killed earlier has none, and
// SettleRun just deletes its folder. SetOutPath leaves $Run because Windows does not remove a
// current folder. Jumps such as +3 count instructions, so inserting one means adjusting them.
const char* const nsis_install_body = R"(  CreateDirectory "$Work"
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

// Writing "done" is the point of no return: a run killed after it is only cleaned up by the next
// installer. After an undo the journal is deleted before the folder, so that a half-removed run is
// not mistaken for one still swapping. $Why is pushed around UndoAll so that Fail reports the
// first cause. UndoAll resets $Failed, so the test after it concerns the undo alone: if that
// failed, +3 skips the removal, and the journal and old files stay for the next installer's
// SettleRun. Success jumps over all of this to installed.
const char* const nsis_commit_body = R"(  Call InstallAll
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

