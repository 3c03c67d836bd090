; A release's installer that does what tests/support/installer/test_installer.nsi
; does (its defines apply), then what a careless or declared installer does
; outside its folder. Defines (makensis -DNAME=value), each optional:
;   SUPPORT_NSI       required: host path of test_installer.nsi
;   SHELL_FOLDERS     writes into Documents and onto the Desktop
;   Z_FOLDER          a Windows path on Z: (the host's file system in Wine's
;                     default prefix): writes a file there, and removes
;                     Z_FOLDER\victim with everything in it
;   REMOVE_WINDOWS    removes C:\windows\twain_32, a folder of the prefix
;   APPDATA_AND_KEY   writes %APPDATA%\Kite Works\settings.ini and the key
;                     HKCU\Software\Kite Works
;   SETTINGS_FILE     host path of an updater.cfg installed beside the updater
;   REMOVE_SETTINGS   removes the updater.cfg beside the updater

!include "${SUPPORT_NSI}"

Section
!ifdef SHELL_FOLDERS
  CreateDirectory "$DOCUMENTS\Kite Works"
  FileOpen $0 "$DOCUMENTS\Kite Works\notes.txt" w
  FileWrite $0 "written by an installer"
  FileClose $0
  FileOpen $0 "$DESKTOP\kite.txt" w
  FileWrite $0 "written by an installer"
  FileClose $0
!endif
!ifdef Z_FOLDER
  CreateDirectory "${Z_FOLDER}"
  FileOpen $0 "${Z_FOLDER}\written.txt" w
  FileWrite $0 "written by an installer"
  FileClose $0
  RMDir /r "${Z_FOLDER}\victim"
!endif
!ifdef REMOVE_WINDOWS
  RMDir /r "$WINDIR\twain_32"
!endif
!ifdef APPDATA_AND_KEY
  CreateDirectory "$APPDATA\Kite Works"
  FileOpen $0 "$APPDATA\Kite Works\settings.ini" w
  FileWrite $0 "[kite]"
  FileClose $0
  WriteRegStr HKCU "Software\Kite Works" "Installed" "1"
!endif
!ifdef SETTINGS_FILE
  SetOutPath "$EXEDIR"
  File "/oname=updater.cfg" "${SETTINGS_FILE}"
!endif
!ifdef REMOVE_SETTINGS
  Delete "$EXEDIR\updater.cfg"
!endif
SectionEnd
