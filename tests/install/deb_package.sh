#!/usr/bin/env bash
# Builds the .deb of this build with CPack into OUT_DIR and checks it with
# lintian: no error allowed (warnings are shown). Exits 77 (skipped) when
# the Debian tools are missing.
#   deb_package.sh BUILD_DIR OUT_DIR LIBDIR [EXTRA_FILE...]
# EXTRA_FILEs: more paths (under /usr) the package must hold.
set -euo pipefail
build=$1 out=$2 libdir=$3
shift 3
for tool in dpkg-deb dpkg-shlibdeps lintian file; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup.sh installs it)"; exit 77; }
done
rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/libplcapp_*.deb)
dpkg-deb --info "$deb"
contents=$(dpkg-deb --contents "$deb")
echo "$contents"
# Computed dependencies: the C and C++ runtimes the binaries really need.
depends=$(dpkg-deb --field "$deb" Depends)
for need in libc6 libstdc++6; do
  case "$depends" in *"$need "*) ;; *) echo "FAIL: Depends '$depends' lacks $need"; exit 1;; esac
done
for f in bin/plcctl include/plcapp.h include/plc_types.h "$libdir/libplcapp.so.0" \
         "$libdir/cmake/plcapp/plcappConfig.cmake" "$libdir/pkgconfig/plcapp.pc" \
         share/doc/libplcapp/copyright share/doc/libplcapp/changelog.gz "$@"; do
  grep -q " \./usr/$f\( \|$\)" <<<"$contents" || { echo "FAIL: the package lacks /usr/$f"; exit 1; }
done
if ! lintian --fail-on error "$deb" >"$out/lintian.log" 2>&1; then
  cat "$out/lintian.log"
  echo "FAIL: lintian reports errors"
  exit 1
fi
grep -v "running with root privileges" "$out/lintian.log" || true
echo "lintian: no errors in $(basename "$deb")"
