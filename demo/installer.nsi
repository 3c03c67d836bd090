; The demonstration's installer package: one per release, built with
;   makensis -DVERSION=2.0 -DVERSION_JSON=2.0 -DAPP_EXE=path\to\sample-app.exe -DOUTFILE=out.exe installer.nsi
; It runs as the updater's staged package in the updater's own folder
; (program\bin of the per-user installation), unelevated and with /S,
; installs the version's executable as ..\..\versions\<VERSION>\updater.exe
; and the application as sample.exe, and records the installed version in
; current.json, which the updater reads.
;
; The application may still run while its update installs (a user started it
; twice, or it outlived the updater that started it): its file cannot be
; overwritten then, but it can be renamed. So it is moved aside to a fresh
; name first, and what earlier updates moved aside is removed.
;
; A failure before current.json is replaced leaves the installed version as
; it was; current.json is replaced in one step (MoveFileExW), so a killed
; installer never leaves none. It keeps the rest of the installer's contract
; (docs/publishing.md) only as far as one file allows: with more files, write
; them all beside the installation first and swap them in with an undo, as
; the installers of `updater-publish pack` do.
;
; VERSION_JSON is the version as the inside of a JSON string, ASCII only
; (\uXXXX escapes for anything else): FileWrite writes the ANSI code page,
; and current.json must hold exactly the manifest's version in UTF-8.

!ifndef VERSION_JSON
  !define VERSION_JSON "${VERSION}"
!endif

Unicode true
SetCompressor /SOLID lzma
; Runs as the invoking user: the updater starts it unelevated.
RequestExecutionLevel user
Name "Sample App ${VERSION}"
OutFile "${OUTFILE}"
AutoCloseWindow true
ShowInstDetails show

; $0: a file to replace. Removes earlier leftovers that are no longer in
; use, then renames the file to the first free "<file>.old<N>".
Function MoveAside
  Delete "$0.old*"
  IfFileExists "$0" 0 done
  StrCpy $1 0
  next:
    IfFileExists "$0.old$1" 0 +3
    IntOp $1 $1 + 1
    Goto next
  Rename "$0" "$0.old$1"
  done:
FunctionEnd

Section
  ClearErrors
  SetOutPath "$EXEDIR\..\..\versions\${VERSION}"
  File "/oname=updater.exe" "${APP_EXE}"
  StrCpy $0 "$EXEDIR\sample.exe"
  Call MoveAside
  SetOutPath "$EXEDIR"
  File "/oname=sample.exe" "${APP_EXE}"
  IfErrors failed
  FileOpen $0 "$EXEDIR\current.json.new" w
  FileWrite $0 '{"version": "${VERSION_JSON}", "fullPackageUrl": "", "fullPackageSignature": ""}$\r$\n'
  FileClose $0
  IfErrors failed
  ; MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH: the old or the new
  ; current.json at every instant.
  StrCpy $1 "$EXEDIR\current.json.new"
  StrCpy $2 "$EXEDIR\current.json"
  System::Call 'kernel32::MoveFileExW(w r1, w r2, i 9) i .r0'
  StrCmp $0 0 failed
  FileOpen $0 "$EXEDIR\installer.log" a
  FileSeek $0 0 END
  FileWrite $0 "Installed ${VERSION}, started as: $CMDLINE$\r$\n"
  FileClose $0
  Return
  failed:
  Delete "$EXEDIR\current.json.new"
  SetErrorLevel 2
  Quit
SectionEnd
