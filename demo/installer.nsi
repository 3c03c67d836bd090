; The demonstration's installer package: one per release, built with
;   makensis -DVERSION=2.0 -DVERSION_JSON=2.0 -DAPP_EXE=path\to\sample-app.exe -DOUTFILE=out.exe installer.nsi
; It runs as the updater's staged package in the updater's own folder
; (program\bin of the per-user installation), unelevated and with /S,
; installs the version's executable as ..\..\versions\<VERSION>\updater.exe
; and the application as sample.exe, and records the installed version in
; current.json, which the updater reads.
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

Section
  SetOutPath "$EXEDIR\..\..\versions\${VERSION}"
  File "/oname=updater.exe" "${APP_EXE}"
  SetOutPath "$EXEDIR"
  File "/oname=sample.exe" "${APP_EXE}"
  FileOpen $0 "$EXEDIR\current.json" w
  FileWrite $0 '{"version": "${VERSION_JSON}", "fullPackageUrl": "", "fullPackageSignature": ""}$\r$\n'
  FileClose $0
  FileOpen $0 "$EXEDIR\installer.log" a
  FileSeek $0 0 END
  FileWrite $0 "Installed ${VERSION}, started as: $CMDLINE$\r$\n"
  FileClose $0
SectionEnd
