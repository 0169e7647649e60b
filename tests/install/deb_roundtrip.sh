#!/usr/bin/env bash
# Installs the three .deb with dpkg -i one after the other, using each as it
# arrives: the library alone (the loader cache knows it), the development
# package (a find_package and a pkg-config host project build against it),
# the tools (the installed plcctl runs and finds the variables file under
# /usr/share); then removes them all and checks nothing is left. Needs root
# (CI runs as root); exits 77 (skipped) otherwise. Runs of other build
# folders on the same machine take turns on one lock, and the marker file
# tells the cleanup step (deb_cleanup.sh) that a test installed the
# packages, so packages installed by hand are never replaced or removed.
#   deb_roundtrip.sh DEB_DIR SOURCE_DIR WORK_ROOT C_COMPILER
# Packages of another architecture install beside the machine's own
# (multiarch); then PLC_TARGET_RUN is the emulator command that runs their
# programs, PLC_TOOLCHAIN_FILE the host project's toolchain, and
# PLC_PKG_CONFIG_LIBDIR the target's pkg-config folder.
set -euo pipefail
debs=$1 source=$2 root=$3 cc=$4
[ "$(id -u)" -eq 0 ] || { echo "SKIP: dpkg -i needs root (CI runs the suite as root)"; exit 77; }
runtime=$(ls "$debs"/libplcapp0_*.deb 2>/dev/null) || { echo "SKIP: no .deb was built (see deb.package)"; exit 77; }
dev=$(ls "$debs"/libplcapp-dev_*.deb)
tools=$(ls "$debs"/plcapp-tools_*.deb)
packages="plcapp-tools libplcapp-dev libplcapp0"

state=/tmp/plcapp-deb-test
mkdir -p "$state"
exec 9>"$state/lock"
flock -w 600 9 || { echo "FAIL: another run kept the package lock for 10 minutes"; exit 1; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for p in $packages libplcapp; do
  if installed "$p" && [ ! -e "$state/installed-by-test" ]; then
    echo "SKIP: $p is installed on this machine; the test does not replace it"
    exit 77
  fi
done

mkdir -p "$root"
work=$(mktemp -d "$root/deb.XXXXXX")
remove() {
  dpkg --purge $packages libplcapp >/dev/null 2>&1 || true
  rm -f "$state/installed-by-test"
  rm -rf "$work"
}
trap remove EXIT
fail() { echo "FAIL: $*"; exit 1; }
# Output is taken whole before grep -q or head reads it: with pipefail, a
# writer still writing when its reader has stopped dies of SIGPIPE, and the
# check would fail (or, negated, pass) for that alone.
# Runs a program built for the target (word splitting of PLC_TARGET_RUN wanted).
# shellcheck disable=SC2086
run() { ${PLC_TARGET_RUN:-} "$@"; }
toolchain=()
[ -z "${PLC_TOOLCHAIN_FILE:-}" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PLC_TOOLCHAIN_FILE")
target_pkg_config() {
  env -u PKG_CONFIG_PATH ${PLC_PKG_CONFIG_LIBDIR:+PKG_CONFIG_LIBDIR=$PLC_PKG_CONFIG_LIBDIR} pkg-config "$@"
}

# dpkg refuses to wait for its lock; an apt run elsewhere holds it briefly.
dpkg_retry() {
  for _ in $(seq 60); do
    if "$@" >"$work/dpkg.log" 2>&1; then return 0; fi
    grep -q "lock" "$work/dpkg.log" || break
    sleep 2
  done
  cat "$work/dpkg.log"
  return 1
}

echo "$root" >"$state/installed-by-test"
# A package of the earlier single-package layout, left by a test, goes first.
installed libplcapp && dpkg_retry dpkg --purge libplcapp

echo "--- the library alone"
dpkg_retry dpkg -i "$runtime"
if [ -z "${PLC_TARGET_RUN:-}" ]; then
  grep -q 'libplcapp.so.0 ' <<<"$(ldconfig -p)" || fail "the loader cache does not know libplcapp.so.0 (trigger)"
else
  echo "(loader cache not checked: this machine's ldconfig caches only its own architectures)"
fi
[ -f /usr/share/plcapp/plcapp-variables.csv ] || fail "no variables file under /usr/share/plcapp"

echo "--- the development package"
dpkg_retry dpkg -i "$dev"
cmake -S "$source/tests/install/consumer_cmake" -B "$work/host" -G Ninja \
      -DCMAKE_C_COMPILER="$cc" "${toolchain[@]}" >"$work/c.log" || { cat "$work/c.log"; exit 1; }
cmake --build "$work/host" >"$work/b.log" || { cat "$work/b.log"; exit 1; }
run "$work/host/cmake_host" | tee "$work/host.out"
grep -q "from /usr/lib/.*/libplcapp.so.0," "$work/host.out" || fail "not the installed library"
cflags=$(target_pkg_config --cflags plcapp)
[ -z "${cflags// /}" ] || fail "pkg-config --cflags prints '$cflags' for a library in the system folders"
echo "--- pkg-config: $(target_pkg_config --modversion plcapp), no system folders in --cflags"
mkdir "$work/pc-host"
env ${PLC_PKG_CONFIG_LIBDIR:+PKG_CONFIG_LIBDIR=$PLC_PKG_CONFIG_LIBDIR} make -s -f "$source/tests/install/consumer_pkgconfig/Makefile" CC="$cc" O="$work/pc-host"
run "$work/pc-host/pkgconfig_host"

echo "--- the tools"
dpkg_retry dpkg -i "$tools"
plcctl_out=$(run /usr/bin/plcctl --cycles 3 --ticktime-ms 5 2>&1) || { echo "$plcctl_out"; fail "plcctl"; }
echo "$plcctl_out"
grep -Eq "stopped after [0-9]+ cycles" <<<"$plcctl_out" || fail "plcctl output"
vars=$(run /usr/bin/plcctl vars --format csv) || fail "plcctl vars failed"
grep -q '^0,CONFIG0.IN0,value,BOOL$' <<<"$(head -2 <<<"$vars")" ||
  fail "plcctl vars does not find the installed variables file"
grep -q -- '--rt-priority' <<<"$(zcat /usr/share/man/man1/plcctl.1.gz)" || fail "the manual page lacks run's options"
[ -f /usr/share/bash-completion/completions/plcctl ] || fail "no bash completion"

dpkg_retry dpkg --purge $packages
rm -f "$state/installed-by-test"
for p in $packages; do
  ! installed "$p" || fail "dpkg still knows $p after the purge"
done
for f in /usr/bin/plcctl /usr/share/plcapp /usr/include/plcapp.h /usr/share/man/man1/plcctl.1.gz; do
  [ ! -e "$f" ] || fail "$f left behind"
done
! ls /usr/lib/*/libplcapp.so* >/dev/null 2>&1 || fail "the library was left behind"
! grep -q 'libplcapp.so.0 ' <<<"$(ldconfig -p)" || fail "the loader cache still lists libplcapp.so.0"
echo "deb: the three packages installed, used and removed"
