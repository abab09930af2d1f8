#!/usr/bin/env bash
# Checks that a Windows program stands alone and stays out of sight: it must be
# of the GUI subsystem (no console window) and import DLLs of Windows itself
# only, nothing that would have to be shipped beside it. Prints the subsystem
# and the imported DLLs.
# Usage: check-windows-exe.sh PROGRAM.exe
set -euo pipefail
exe=$1
objdump=x86_64-w64-mingw32-objdump
command -v "$objdump" >/dev/null || { echo "$objdump not found (tools/install-deps.sh installs it)" >&2; exit 1; }

# DLLs that every supported Windows (10 and later) has in its system directory.
system_dlls=(
  kernel32.dll ntdll.dll advapi32.dll user32.dll gdi32.dll shell32.dll ole32.dll oleaut32.dll shlwapi.dll
  ws2_32.dll iphlpapi.dll crypt32.dll bcrypt.dll secur32.dll normaliz.dll userenv.dll version.dll
  msvcrt.dll ucrtbase.dll
)

headers=$("$objdump" -p "$exe")
subsystem=$(sed -n 's/^Subsystem[[:space:]]*//p' <<<"$headers")
mapfile -t dlls < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
echo "$exe"
echo "  subsystem: $subsystem"
failed=0
case "$subsystem" in
  *"(Windows GUI)"*) ;;
  *) echo "  not a program of the GUI subsystem" >&2; failed=1 ;;
esac
for dll in "${dlls[@]}"; do
  lower=${dll,,}
  verdict="system"
  # The C runtime's API sets (api-ms-win-crt-*) are part of Windows 10.
  if [[ ! " ${system_dlls[*]} " == *" $lower "* && $lower != api-ms-win-crt-*.dll ]]; then
    verdict="NOT A SYSTEM DLL"
    failed=1
  fi
  echo "  imports: $dll ($verdict)"
done
if [ ${#dlls[@]} -eq 0 ]; then echo "  no import table found" >&2; failed=1; fi
exit $failed
