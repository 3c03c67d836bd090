; The first installer of the demonstration's sample application: what a user
; downloads and runs once. Built with
;   makensis -DAPP_NAME="Sample App" -DVERSION=1.0 -DVERSION_JSON=1.0
;            -DUPDATER_EXE=updater.exe -DUPDATER_CFG=updater.cfg
;            -DAPP_EXE=sample-app-1.0.exe -DOUTFILE=sample-app-setup.exe first_installer.nsi
;
; It installs into the per-user layout, %LOCALAPPDATA%\Programs\<APP_NAME>\:
;   program\bin\updater.exe    the updater, started in place of the application
;   program\bin\updater.cfg    its settings (made with updater-publish config)
;   program\bin\sample.exe     the application ("app")
;   program\bin\current.json   the installed version's manifest ("currentVersion")
;   versions\<VERSION>\updater.exe
;                              the first version's executable, under the updater's name
;   uninstall.exe              the uninstaller
; and makes a Start-menu shortcut to the updater. Everything is written as
; the user: the updater, which also runs as the user, can then write its
; staging files beside itself and the next version's installer can replace
; the version folders. No elevation is asked for, so it honours /S as well.

!ifndef VERSION_JSON
  !define VERSION_JSON "${VERSION}"
!endif
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_NAME}"

Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel user
Name "${APP_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP_NAME}"
AutoCloseWindow true
ShowInstDetails show

Page instfiles
UninstPage instfiles

Section
  ; The shortcut and the uninstall entry are the current user's.
  SetShellVarContext current
  SetOutPath "$INSTDIR\program\bin"
  File "/oname=updater.exe" "${UPDATER_EXE}"
  File "/oname=updater.cfg" "${UPDATER_CFG}"
  File "/oname=sample.exe" "${APP_EXE}"
  SetOutPath "$INSTDIR\versions\${VERSION}"
  File "/oname=updater.exe" "${APP_EXE}"
  ; Exactly the published version, as UTF-8: FileWrite writes the ANSI code
  ; page, so anything not ASCII goes in as a \u escape of the JSON string.
  FileOpen $0 "$INSTDIR\program\bin\current.json" w
  FileWrite $0 '{"version": "${VERSION_JSON}", "fullPackageUrl": "", "fullPackageSignature": ""}$\r$\n'
  FileClose $0

  SetOutPath "$INSTDIR\program\bin"
  CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\program\bin\updater.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  ; Everything the updater and the installers wrote lives in these folders.
  RMDir /r "$INSTDIR\program"
  RMDir /r "$INSTDIR\versions"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
