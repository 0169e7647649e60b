#!/usr/bin/env bash
# Builds the three .deb of this build with CPack into OUT_DIR, checks what
# each holds and needs, and checks them with lintian: no error and no
# warning. Exits 77 (skipped) when the Debian tools are missing.
#   deb_package.sh BUILD_DIR OUT_DIR LIBDIR [TOOLS_FILE...]
# TOOLS_FILEs: more paths (under /usr) plcapp-tools must hold.
set -euo pipefail
build=$1 out=$2 libdir=$3
shift 3
for tool in dpkg-deb dpkg-shlibdeps lintian file; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup.sh installs it)"; exit 77; }
done
rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" || { cat "$out/cpack.log"; exit 1; }
fail() { echo "FAIL: $*"; exit 1; }
one() { ls "$out"/"$1"_*.deb 2>/dev/null || fail "no $1 package was built"; }
runtime=$(one libplcapp0) dev=$(one libplcapp-dev) tools=$(one plcapp-tools)
[ "$(ls "$out"/*.deb | wc -l)" -eq 3 ] || fail "more packages than the three: $(ls "$out"/*.deb)"

# has PACKAGE PATH...: the package holds each path under /usr.
has() {
  local deb=$1 contents
  shift
  contents=$(dpkg-deb --contents "$deb")
  for f in "$@"; do
    grep -q " \./usr/$f\( \|$\)" <<<"$contents" || fail "$(basename "$deb") lacks /usr/$f"
  done
}
# lacks PACKAGE REGEX: no path of the package matches.
lacks() {
  ! dpkg-deb --contents "$1" | grep -E "$2" || fail "$(basename "$1") holds what belongs elsewhere"
}
for deb in "$runtime" "$dev" "$tools"; do
  echo "=== $(basename "$deb")"
  dpkg-deb --info "$deb"
  dpkg-deb --contents "$deb"
done

has "$runtime" "$libdir/libplcapp.so.0" share/plcapp/plcapp-variables.csv \
    share/doc/libplcapp0/copyright share/doc/libplcapp0/changelog.gz
lacks "$runtime" 'libplcapp\.so$|/include/|/bin/|pkgconfig|cmake/'
has "$dev" include/plcapp.h include/plc_types.h include/plcapp_app.h "$libdir/libplcapp.so" \
    "$libdir/cmake/plcapp/plcappConfig.cmake" "$libdir/pkgconfig/plcapp.pc" \
    share/doc/libplcapp-dev/copyright share/doc/libplcapp-dev/hosts.md
lacks "$dev" '\./usr/[^ ]*libplcapp\.so\.[0-9]|/bin/'
has "$tools" bin/plcctl share/man/man1/plcctl.1.gz share/bash-completion/completions/plcctl \
    share/doc/plcapp-tools/copyright "$@"
lacks "$tools" 'libplcapp\.so|/include/'

# The library's package needs only the C and C++ runtimes: no Python, no ncurses.
depends=$(dpkg-deb --field "$runtime" Depends)
for need in libc6 libstdc++6; do
  case "$depends" in *"$need "*) ;; *) fail "libplcapp0 Depends '$depends' lacks $need";; esac
done
case "$depends" in *python* | *ncurses* | *tinfo*) fail "libplcapp0 needs '$depends'";; esac
version=$(dpkg-deb --field "$runtime" Version)
for deb in "$dev" "$tools"; do
  case "$(dpkg-deb --field "$deb" Depends)" in
    *"libplcapp0 (= $version)"*) ;;
    *) fail "$(basename "$deb") does not depend on libplcapp0 (= $version)";;
  esac
done
# Each package has its own synopsis, the first line of its description.
synopses=""
for deb in "$runtime" "$dev" "$tools"; do
  synopsis=$(dpkg-deb --field "$deb" Description | head -1)
  [ -n "$synopsis" ] || fail "$(basename "$deb") has no synopsis"
  ! grep -qxF -- "$synopsis" <<<"$synopses" || fail "$(basename "$deb") shares its synopsis '$synopsis'"
  synopses+="$synopsis"$'\n'
done
case "$(dpkg-deb --field "$dev" Description | head -1)" in *"development files"*) ;; *) fail "libplcapp-dev's synopsis";; esac
case "$(dpkg-deb --field "$tools" Description | head -1)" in *plcctl*) ;; *) fail "plcapp-tools' synopsis";; esac
# The library and its headers install for several architectures at once; the programs cannot.
for deb in "$runtime" "$dev"; do
  [ "$(dpkg-deb --field "$deb" Multi-Arch)" = same ] || fail "$(basename "$deb") is not Multi-Arch: same"
done
case "$(dpkg-deb --field "$tools" Multi-Arch)" in "" | no) ;; *) fail "plcapp-tools is Multi-Arch";; esac
# A team's address, the same in every package and in the changelog; no placeholder domain.
maintainer=$(dpkg-deb --field "$runtime" Maintainer)
[[ "$maintainer" =~ ^[^\<]+\ \<[^@\ ]+@[^\>\ ]+\>$ ]] || fail "Maintainer '$maintainer' is not 'Name <address>'"
case "$maintainer" in *@example.*) fail "Maintainer '$maintainer' is a placeholder";; esac
for deb in "$dev" "$tools"; do
  [ "$(dpkg-deb --field "$deb" Maintainer)" = "$maintainer" ] || fail "$(basename "$deb") names another maintainer"
done
changelog=$(dpkg-deb --fsys-tarfile "$runtime" | tar -xO ./usr/share/doc/libplcapp0/changelog.gz | zcat)
grep -qF -- " -- $maintainer  " <<<"$changelog" || fail "the changelog is not signed by $maintainer"
# The tools' copyright names the header-only libraries compiled into them; the library's names none.
tools_copyright=$(dpkg-deb --fsys-tarfile "$tools" | tar -xO ./usr/share/doc/plcapp-tools/copyright)
for part in "Files: include/CLI/\*" "Files: include/nlohmann/\*" "^License: BSD-3-clause$" "^License: Expat$"; do
  grep -q -- "$part" <<<"$tools_copyright" || fail "plcapp-tools' copyright lacks '$part'"
done
runtime_copyright=$(dpkg-deb --fsys-tarfile "$runtime" | tar -xO ./usr/share/doc/libplcapp0/copyright)
! grep -qE "CLI11|nlohmann" <<<"$runtime_copyright" || fail "libplcapp0's copyright names libraries it does not hold"
# The library's symbols and shlibs, the ldconfig trigger and no maintainer
# script calling ldconfig as well.
control=$out/control
dpkg-deb -e "$runtime" "$control"
grep -q '^libplcapp.so.0 libplcapp0 #MINVER#$' "$control/symbols" || fail "no symbols file"
grep -q '^ startPLC@Base ' "$control/symbols" || fail "the symbols file lacks startPLC"
grep -q '^activate-noawait ldconfig$' "$control/triggers" || fail "no ldconfig trigger"
! grep -ls ldconfig "$control/postinst" "$control/postrm" || fail "a maintainer script calls ldconfig"
# The manual page names the installed default library, not the build's.
page=$(dpkg-deb --fsys-tarfile "$tools" | tar -xO ./usr/share/man/man1/plcctl.1.gz | zcat | sed 's/\\-/-/g')
grep -qF -- "TEXT=/usr/$libdir/libplcapp.so.0" <<<"$page" || fail "plcctl.1 does not name /usr/$libdir/libplcapp.so.0"
! grep -qF -- "$build/bin/" <<<"$page" || fail "plcctl.1 names the build folder $build/bin"
# The system's pkg-config file names /usr itself.
grep -qx 'prefix=/usr' <<<"$(dpkg-deb --fsys-tarfile "$dev" | tar -xO "./usr/$libdir/pkgconfig/plcapp.pc")" ||
  fail "plcapp.pc in the package does not say prefix=/usr"

if ! lintian --fail-on error,warning "$runtime" "$dev" "$tools" >"$out/lintian.log" 2>&1; then
  cat "$out/lintian.log"
  fail "lintian reports errors or warnings"
fi
grep -v "running with root privileges" "$out/lintian.log" || true
echo "lintian: no errors, no warnings in the three packages"
