#!/usr/bin/env bash
# Builds the Windows zip with CPack, checks what it holds and that its
# binaries need only system DLLs, unpacks it and runs its plcctl.exe under
# wine against the DLL beside it.
#   zip_check.sh BUILD_DIR WORK_ROOT OBJDUMP WINE_RUNNER WINEPREFIX [EXTRA_FILE...]
# EXTRA_FILEs: more paths the zip must hold (under its top folder).
set -euo pipefail
build=$1 root=$2 objdump=$3 runner=$4 wineprefix=$5
shift 5
mkdir -p "$root"
work=$(mktemp -d "$root/zip.XXXXXX")
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -G ZIP -B "$work" >"$work/cpack.log" || { cat "$work/cpack.log"; exit 1; }
zip=$(ls "$work"/plcapp-*-win32.zip)
mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
top=$(ls -d "$work"/unpacked/plcapp-*-win32)
(cd "$top" && find . -type f | sort)
for f in bin/plcapp.dll bin/plcctl.exe include/plcapp.h include/plc_types.h include/plcapp_app.h "$@"; do
  [ -f "$top/$f" ] || { echo "FAIL: the zip lacks $f"; exit 1; }
done
for f in "$top"/bin/*.dll "$top"/bin/*.exe; do
  imports=$("$objdump" -p "$f" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
  echo "$(basename "$f") imports: $imports"
  for dll in $imports; do
    case "$dll" in
      kernel32.dll|msvcrt.dll|winmm.dll|user32.dll|advapi32.dll|ws2_32.dll|api-ms-win-*) ;;
      *) echo "FAIL: $(basename "$f") needs $dll, which Windows does not ship"; exit 1;;
    esac
  done
done
out=$("$runner" "$wineprefix" "$top/bin/plcctl.exe" --cycles 3 --ticktime-ms 5 2>&1) ||
  { echo "$out"; echo "FAIL: plcctl.exe under wine"; exit 1; }
echo "$out"
grep -Eq "stopped after [0-9]+ cycles" <<<"$out" || { echo "FAIL: plcctl.exe output"; exit 1; }
echo "zip: contents and plcctl.exe under wine ok"
