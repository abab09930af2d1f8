; The per-user installer of markferry for Windows, made with NSIS's makensis
; (3.08 or later) from a built markferry.exe:
;
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.0.1 -DEXE=path/markferry.exe -DOUTFILE=path/markferry-1.0.1-installer.exe
;            [-DPUBLISHER=NAME] installer.nsi
;
; The Windows build makes it (the target "installer", windows/CMakeLists.txt),
; and so does the maker's release tool around the signed program
; (`markferry-release windows`, docs/releasing.md).
;
; It installs for the current user, without administrator rights, into
; %LOCALAPPDATA%\Programs\markferry (another folder with /D=), runs the
; program's own `markferry.exe install` there, and writes the Apps & features
; entry under HKEY_CURRENT_USER. Installing again, a newer version over an
; older one, keeps the store data.db and the rest of the folder, and swaps the
; program in one step (MoveFileEx), which Windows refuses while the browser
; runs the program: the installer tries again for ten seconds, then asks (a
; silent one gives up). The uninstaller runs `markferry.exe uninstall`, asks
; whether to forget the account (`markferry.exe forget`; a silent one keeps
; it unless given /FORGET), removes the files it installed and the entry, and
; leaves the folder only when the store is kept.
;
; Installer:   /S silent   /ORIGINS=LIST the extensions allowed to start the
;              host (chrome-extension://<id>/, comma-separated) instead of
;              the program's built-in ones   /D=FOLDER (last, unquoted)
; Uninstaller: /S silent   /FORGET forget the account too
; Exit status: 0 done; 1 cancelled; 2 the program is in use; 3 the program
; could not register with the browsers; 4 a newer version is installed
; (silent, or declined).

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh

!ifndef VERSION
  !error "define VERSION, EXE and OUTFILE (makensis -DVERSION=1.0.1 -DEXE=markferry.exe -DOUTFILE=setup.exe)"
!endif
!ifndef EXE
  !error "define EXE, the markferry.exe to install"
!endif
!ifndef OUTFILE
  !error "define OUTFILE, the installer to make"
!endif
!ifndef PUBLISHER
  !define PUBLISHER "markferry"
!endif
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\markferry"
; MoveFileEx: MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
!define MOVE_REPLACE 9
; How often, 500 ms apart, a file in use is tried before the user is asked.
!define TRIES 20

Name "markferry"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\markferry"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "markferry ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "markferry"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "markferry ${VERSION} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${__FILEDIR__}/markferry.ico"
!define MUI_UNICON "${__FILEDIR__}/markferry.ico"
!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TEXT "markferry keeps your browser's bookmarks and your iCloud bookmarks in step: it is the \
  small program that the markferry browser extension starts.$\r$\n$\r$\nSetup installs markferry ${VERSION} for you \
  alone, in $INSTDIR, and registers it with Google Chrome, Chromium and Microsoft Edge. It needs no administrator \
  rights.$\r$\n$\r$\nClick Install to continue."
!define MUI_FINISHPAGE_TITLE "markferry is installed"
!define MUI_FINISHPAGE_TEXT "Open the markferry extension in your browser and sign in with your Apple ID.$\r$\n$\r$\n\
  To remove markferry, use Settings, Apps (Apps && features)."
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var Origins   ; /ORIGINS=, or empty
Var Fresh     ; 1: no program was there before this installer
Var Tries
Var Forget    ; uninstaller: 1 to forget the account

Function .onInit
  ; Not through GetOptions, which ends a value at the next "/": the origins
  ; hold several. The value runs to the next blank; quotes around it go.
  ${GetParameters} $R0
  StrCpy $Origins ""
  StrLen $R1 $R0
  StrCpy $R2 0
  find:
    ${If} $R2 >= $R1
      Goto found
    ${EndIf}
    StrCpy $R3 $R0 9 $R2
    IntOp $R4 $R2 - 1
    StrCpy $R5 " "
    ${If} $R4 >= 0
      StrCpy $R5 $R0 1 $R4
    ${EndIf}
    ${If} $R3 == "/ORIGINS="
    ${AndIf} $R5 == " "
      IntOp $R4 $R2 + 9
      StrCpy $R6 $R0 "" $R4
      ${WordFind} "$R6" " " "+1" $Origins
      ${WordReplace} "$Origins" '"' "" "+" $Origins
      Goto found
    ${EndIf}
    IntOp $R2 $R2 + 1
    Goto find
  found:
FunctionEnd

; The version of the program installed at $INSTDIR, "" when it has none.
Function InstalledVersion
  ClearErrors
  GetDLLVersion "$INSTDIR\markferry.exe" $R0 $R1
  ${If} ${Errors}
    Push ""
    Return
  ${EndIf}
  IntOp $R2 $R0 >> 16
  IntOp $R2 $R2 & 0xFFFF
  IntOp $R3 $R0 & 0xFFFF
  IntOp $R4 $R1 >> 16
  IntOp $R4 $R4 & 0xFFFF
  Push "$R2.$R3.$R4"
FunctionEnd

Section "markferry"
  ${If} ${FileExists} "$INSTDIR\markferry.exe"
    StrCpy $Fresh 0
    Call InstalledVersion
    Pop $R5
    ${If} $R5 != ""
      ${VersionCompare} "$R5" "${VERSION}" $R6
      ${If} $R6 == 1
        MessageBox MB_YESNO|MB_ICONEXCLAMATION|MB_DEFBUTTON2 \
          "markferry $R5 is installed, which is newer than this installer's ${VERSION}.$\r$\n$\r$\n\
          Replace it with the older version?" /SD IDNO IDYES older
        SetErrorLevel 4
        Abort "markferry $R5 is installed, newer than ${VERSION}: nothing was changed."
        older:
      ${EndIf}
    ${EndIf}
  ${Else}
    StrCpy $Fresh 1
  ${EndIf}

  SetOutPath "$INSTDIR"
  ; The new program beside the old one, then swapped in at once. Windows
  ; refuses the swap while the old one runs (the browser starts it for each
  ; message of the extension, each run a second or so).
  File "/oname=markferry.exe.new" "${EXE}"
  StrCpy $Tries 0
  swap:
    System::Call 'kernel32::MoveFileExW(w "$INSTDIR\markferry.exe.new", w "$INSTDIR\markferry.exe", \
      i ${MOVE_REPLACE}) i .r0'
    ${If} $0 == 0
      IntOp $Tries $Tries + 1
      ${If} $Tries < ${TRIES}
        Sleep 500
        Goto swap
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "markferry.exe is in use: your browser is running it for the markferry extension.$\r$\n$\r$\n\
        Close the browser, then click Retry." /SD IDCANCEL IDRETRY again
      Delete "$INSTDIR\markferry.exe.new"
      SetErrorLevel 2
      Abort "$INSTDIR\markferry.exe is in use by the browser: nothing was changed. Close the browser and run \
        Setup again."
      again:
        StrCpy $Tries 0
        Goto swap
    ${EndIf}

  ${If} $Origins != ""
    System::Call 'kernel32::SetEnvironmentVariableW(w "MARKFERRY_ALLOWED_ORIGINS", w "$Origins") i .r0'
  ${EndIf}
  DetailPrint "Registering with the browsers: markferry.exe install"
  nsExec::ExecToStack '"$INSTDIR\markferry.exe" install'
  Pop $0
  Pop $1
  ${If} $1 != ""
    DetailPrint "$1"
  ${EndIf}
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONSTOP "markferry could not register with your browsers:$\r$\n$\r$\n$1" /SD IDOK
    ${If} $Fresh == 1
      ; Nothing of a failed first installation stays.
      nsExec::ExecToStack '"$INSTDIR\markferry.exe" uninstall'
      Pop $0
      Pop $1
      Delete "$INSTDIR\markferry.exe"
      SetOutPath "$TEMP"
      RMDir "$INSTDIR"
    ${EndIf}
    SetErrorLevel 3
    Abort "markferry could not register with the browsers."
  ${EndIf}

  WriteUninstaller "$INSTDIR\uninstall.exe"
  ${GetSize} "$INSTDIR" "/M=*.exe /S=0K /G=0" $2 $3 $4
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "markferry"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\markferry.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/FORGET" $R1
  ${If} ${Errors}
    StrCpy $Forget 0
  ${Else}
    StrCpy $Forget 1
  ${EndIf}
  ${If} $Forget == 0
  ${AndIfNot} ${Silent}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "Also forget your Apple ID on this computer?$\r$\n$\r$\n\
      Yes removes the sign-in, the iCloud session and the cached bookmark pages (the store data.db) and the \
      store's key. No keeps them in $INSTDIR for a later installation." IDNO keep
    StrCpy $Forget 1
    keep:
  ${EndIf}
FunctionEnd

Section "Uninstall"
  DetailPrint "Removing the browsers' registration: markferry.exe uninstall"
  nsExec::ExecToStack '"$INSTDIR\markferry.exe" uninstall'
  Pop $0
  Pop $1
  ${If} $1 != ""
    DetailPrint "$1"
  ${EndIf}

  ${If} $Forget == 1
    StrCpy $Tries 0
    forget:
      nsExec::ExecToStack '"$INSTDIR\markferry.exe" forget'
      Pop $0
      Pop $1
      ${If} $1 != ""
        DetailPrint "$1"
      ${EndIf}
      ${If} $0 != 0
        ; A host of the browser may hold the store for a moment.
        IntOp $Tries $Tries + 1
        ${If} $Tries < ${TRIES}
          Sleep 500
          Goto forget
        ${EndIf}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
          "markferry could not forget the account:$\r$\n$\r$\n$1$\r$\n$\r$\nClose the browser, then click Retry. \
          Cancel keeps the store in $INSTDIR." /SD IDCANCEL IDRETRY again
        Goto forgotten
        again:
          StrCpy $Tries 0
          Goto forget
      ${EndIf}
    ${If} $0 == 0
      ; What a forgotten store may leave: its lock file, in its folder.
      Delete "$INSTDIR\data.db\lock"
      RMDir "$INSTDIR\data.db"
    ${EndIf}
    forgotten:
  ${EndIf}

  ; The browser can no longer start the program; one that runs ends in a moment.
  StrCpy $Tries 0
  remove:
    ClearErrors
    ${If} ${FileExists} "$INSTDIR\markferry.exe"
      Delete "$INSTDIR\markferry.exe"
    ${EndIf}
    ${If} ${Errors}
      IntOp $Tries $Tries + 1
      ${If} $Tries < ${TRIES}
        Sleep 500
        Goto remove
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "markferry.exe is in use: your browser is running it.$\r$\n$\r$\nClose the browser, then click Retry." \
        /SD IDCANCEL IDRETRY retry
      SetErrorLevel 2
      Abort "$INSTDIR\markferry.exe is in use by the browser: run the uninstaller again once it is closed."
      retry:
        StrCpy $Tries 0
        Goto remove
  ${EndIf}

  Delete "$INSTDIR\markferry.json"
  Delete "$INSTDIR\markferry.exe.chk"
  Delete "$INSTDIR\markferry.exe.new"
  ; The previous program, which an update leaves hidden while it still runs;
  ; a markferry.exe.bak that is not hidden is not the update's, and stays.
  System::Call 'kernel32::GetFileAttributesW(w "$INSTDIR\markferry.exe.bak") i .r0'
  ${If} $0 != -1
    IntOp $0 $0 & 2
    ${If} $0 != 0
      Delete "$INSTDIR\markferry.exe.bak"
    ${EndIf}
  ${EndIf}
  Delete "$INSTDIR\uninstall.exe"
  SetOutPath "$TEMP"
  RMDir "$INSTDIR"
  ${If} ${FileExists} "$INSTDIR\data.db\*.*"
    DetailPrint "Kept: $INSTDIR\data.db, the store of your Apple ID's sign-in and cached bookmark pages. A new \
      installation in this folder takes it up; deleting the folder removes it."
  ${EndIf}
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
