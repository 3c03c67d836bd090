; A small real installer for tests and the demonstration, built with makensis.
;
; Defines (makensis -DNAME=value):
;   VERSION               required: the version installed, e.g. 1.2 (UTF-8)
;   VERSION_JSON          the version as written inside a JSON string, in
;                         ASCII with \u escapes (e.g. 2.0-\u00e9); default
;                         VERSION, which then must be ASCII: FileWrite writes
;                         the ANSI code page, which JSON readers do not take
;   PAYLOAD               required: host path of the file installed as the
;                         version's executable (e.g. the probe)
;   EXE_NAME              required: the executable's file name, e.g. updater.exe
;   OUTFILE               required: host path of the installer to write
;   VERSIONS_REL          versions directory relative to the installer's own
;                         folder ($EXEDIR); default ..\..\versions
;   CURRENT_VERSION_FILE  the installed-version manifest, relative to $EXEDIR;
;                         default current_version.json
;   LOG_NAME              log file in $EXEDIR; default installer.log
;   EXIT_CODE             the installer's exit code; default 0
;   HOLD_FILE             if defined: after step 1 the installer waits while
;                         $EXEDIR\HOLD_FILE exists (at most 60 s), as an
;                         interactive installation waits for its user
;   APP_FILE              if defined: PAYLOAD is also copied to $EXEDIR\APP_FILE
;                         (the application, as the "app" setting names it)
;   IGNORE_SILENT         if defined: /S is not honoured and the finished
;                         page waits for a click on Close
;   ADMIN                 if defined: RequestExecutionLevel admin (a manifest
;                         asking for requireAdministrator)
;
; What one run does, silent ("/S") or not (a non-silent run closes itself):
;   1. appends $CMDLINE and CRLF to $EXEDIR\LOG_NAME;
;   2. copies PAYLOAD to $EXEDIR\VERSIONS_REL\VERSION\EXE_NAME;
;   3. writes $EXEDIR\CURRENT_VERSION_FILE as
;      {"version": "VERSION_JSON", "fullPackageUrl": "", "fullPackageSignature": ""}
;   4. exits with EXIT_CODE.

!ifndef VERSION
  !error "VERSION must be defined"
!endif
!ifndef PAYLOAD
  !error "PAYLOAD must be defined"
!endif
!ifndef EXE_NAME
  !error "EXE_NAME must be defined"
!endif
!ifndef OUTFILE
  !error "OUTFILE must be defined"
!endif
!ifndef VERSION_JSON
  !define VERSION_JSON "${VERSION}"
!endif
!ifndef VERSIONS_REL
  !define VERSIONS_REL "..\..\versions"
!endif
!ifndef CURRENT_VERSION_FILE
  !define CURRENT_VERSION_FILE "current_version.json"
!endif
!ifndef LOG_NAME
  !define LOG_NAME "installer.log"
!endif
!ifndef EXIT_CODE
  !define EXIT_CODE 0
!endif

; Wide file calls: the installer may live in a folder that the ANSI code page
; cannot spell.
Unicode true

Name "Test installer ${VERSION}"
OutFile "${OUTFILE}"
!ifdef ADMIN
RequestExecutionLevel admin
!else
RequestExecutionLevel user
!endif
SilentInstall normal
!ifdef IGNORE_SILENT
AutoCloseWindow false
Function .onInit
  SetSilent normal
FunctionEnd
!else
AutoCloseWindow true
!endif
ShowInstDetails nevershow
InstallDir "$EXEDIR"

Page instfiles

Section
  FileOpen $0 "$EXEDIR\${LOG_NAME}" a
  FileSeek $0 0 END
  FileWrite $0 "$CMDLINE$\r$\n"
  FileClose $0

!ifdef HOLD_FILE
  StrCpy $1 0
  hold_loop:
    IfFileExists "$EXEDIR\${HOLD_FILE}" 0 hold_done
    IntOp $1 $1 + 1
    IntCmp $1 6000 hold_done
    Sleep 10
    Goto hold_loop
  hold_done:
!endif

  SetOutPath "$EXEDIR\${VERSIONS_REL}\${VERSION}"
  File "/oname=${EXE_NAME}" "${PAYLOAD}"
!ifdef APP_FILE
  SetOutPath "$EXEDIR"
  File "/oname=${APP_FILE}" "${PAYLOAD}"
!endif

  FileOpen $0 "$EXEDIR\${CURRENT_VERSION_FILE}" w
  FileWrite $0 '{"version": "${VERSION_JSON}", "fullPackageUrl": "", "fullPackageSignature": ""}'
  FileClose $0

  SetErrorLevel ${EXIT_CODE}
SectionEnd
