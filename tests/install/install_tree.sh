#!/usr/bin/env bash
# Installs the build into a temporary prefix, moves the prefix (an installed
# tree must not point back at where it was installed), checks its layout,
# runs the installed plcctl, and builds and runs two host projects against
# it: one with find_package, one with pkg-config.
#   install_tree.sh BUILD_DIR SOURCE_DIR WORK_ROOT LIBDIR C_COMPILER [EXTRA_FILE...]
# EXTRA_FILEs: more paths (under the prefix) the install must hold.
# A cross build sets PLC_TARGET_RUN to the emulator command that runs the
# target's programs and PLC_TOOLCHAIN_FILE for the host project's build.
set -euo pipefail
build=$1 source=$2 root=$3 libdir=$4 cc=$5
shift 5

mkdir -p "$root"
work=$(mktemp -d "$root/install-tree.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs a program built for the target (word splitting of PLC_TARGET_RUN wanted).
# shellcheck disable=SC2086
run() { ${PLC_TARGET_RUN:-} "$@"; }
toolchain=()
[ -z "${PLC_TOOLCHAIN_FILE:-}" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PLC_TOOLCHAIN_FILE")

step() { echo "--- $*"; }
fail() { echo "FAIL: $*"; exit 1; }

step "cmake --install $build --prefix <temporary>"
cmake --install "$build" --prefix "$work/first" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
# The manual pages name the installed default library, not the build's.
for page in plcctl plc-timing; do
  file=$work/first/share/man/man1/$page.1.gz
  [ -e "$file" ] || continue
  text=$(zcat "$file" | sed 's/\\-/-/g')
  grep -qF -- "TEXT=$work/first/$libdir/libplcapp.so.0" <<<"$text" ||
    fail "$page.1 does not name $work/first/$libdir/libplcapp.so.0 as --lib's default"
  ! grep -qF -- "$build/bin/" <<<"$text" || fail "$page.1 names the build folder $build/bin"
done
mv "$work/first" "$work/prefix"
prefix=$work/prefix

step "layout"
for f in bin/plcctl include/plcapp.h include/plc_types.h include/plcapp_app.h \
         "$libdir/libplcapp.so.0" "$libdir/libplcapp.so" "$libdir/pkgconfig/plcapp.pc" \
         "$libdir/cmake/plcapp/plcappConfig.cmake" "$libdir/cmake/plcapp/plcappConfigVersion.cmake" \
         share/doc/libplcapp-dev/README.md share/doc/libplcapp-dev/hosts.md \
         share/doc/libplcapp0/copyright share/doc/libplcapp0/changelog.gz \
         share/doc/plcapp-tools/copyright share/bash-completion/completions/plcctl "$@"; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
real=$(readlink -f "$prefix/$libdir/libplcapp.so.0")
soname=$(readelf -d "$real" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libplcapp.so.0 ] || fail "SONAME is '$soname', not libplcapp.so.0"
case "$real" in *.so.[0-9]*.[0-9]*.[0-9]*) ;; *) fail "no full version in $real";; esac
[ ! -x "$real" ] || fail "the shared library is installed executable"
if grep -rl --binary-files=text "$work/first" "$prefix"; then
  fail "the files above hold the path the tree was installed to"
fi
echo "ok: SONAME $soname, $(basename "$real")"

step "installed plcctl finds its library"
# (Its summary line, on standard output or error: it ran and stopped.)
run "$prefix/bin/plcctl" --cycles 3 --ticktime-ms 5 >"$work/plcctl.out" 2>&1 || { cat "$work/plcctl.out"; fail "plcctl"; }
cat "$work/plcctl.out"
grep -Eq "stopped after [0-9]+ cycles" "$work/plcctl.out" || fail "plcctl output"
# ... and the variables file under share/plcapp, not beside the library.
[ ! -e "$prefix/$libdir/plcapp-variables.csv" ] || fail "the variables file lies beside the library"
run "$prefix/bin/plcctl" vars --format csv >"$work/vars.out" 2>&1 || { cat "$work/vars.out"; fail "plcctl vars"; }
[ "$(sed -n 2p "$work/vars.out")" = "0,CONFIG0.IN0,value,BOOL" ] || { cat "$work/vars.out"; fail "plcctl vars output"; }

step "find_package consumer"
cmake -S "$source/tests/install/consumer_cmake" -B "$work/cmake-host" -G Ninja \
      -DCMAKE_C_COMPILER="$cc" "${toolchain[@]}" -DCMAKE_PREFIX_PATH="$prefix" >"$work/c.log" || { cat "$work/c.log"; exit 1; }
cmake --build "$work/cmake-host" >"$work/b.log" || { cat "$work/b.log"; exit 1; }
out=$(run "$work/cmake-host/cmake_host")
echo "$out"
case "$out" in *"from $prefix/$libdir/libplcapp.so.0,"*) ;; *) fail "loaded a library outside the prefix";; esac

step "pkg-config consumer"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion plcapp)" = "$(sed -n 's/^Version: //p' "$prefix/$libdir/pkgconfig/plcapp.pc")" ]
[ "$(readlink -f "$(pkg-config --variable=library plcapp)")" = "$real" ] || fail "library variable"
mkdir "$work/pc-host"
make -s -f "$source/tests/install/consumer_pkgconfig/Makefile" CC="$cc" O="$work/pc-host"
run "$work/pc-host/pkgconfig_host"
echo "install tree: all checks passed"
