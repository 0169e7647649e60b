#!/usr/bin/env bash
# Installs the .deb with dpkg -i, runs the installed plcctl and a host
# project built against the installed package, then removes the package.
# Needs root (CI runs as root); exits 77 (skipped) otherwise. Runs of other
# build folders on the same machine take turns on one lock, and the marker
# file tells the cleanup step (deb_cleanup.sh) that a test installed the
# package, so a package installed by hand is never replaced or removed.
#   deb_roundtrip.sh DEB_DIR SOURCE_DIR WORK_ROOT C_COMPILER
# A package of another architecture installs beside the machine's own
# (multiarch); then PLC_TARGET_RUN is the emulator command that runs its
# programs, PLC_TOOLCHAIN_FILE the host project's toolchain, and
# PLC_PKG_CONFIG_LIBDIR the target's pkg-config folder.
set -euo pipefail
debs=$1 source=$2 root=$3 cc=$4
[ "$(id -u)" -eq 0 ] || { echo "SKIP: dpkg -i needs root (CI runs the suite as root)"; exit 77; }
deb=$(ls "$debs"/libplcapp_*.deb 2>/dev/null) || { echo "SKIP: no .deb was built (see deb.package)"; exit 77; }

state=/tmp/plcapp-deb-test
mkdir -p "$state"
exec 9>"$state/lock"
flock -w 600 9 || { echo "FAIL: another run kept the package lock for 10 minutes"; exit 1; }
if dpkg-query -W -f='${Status}' libplcapp 2>/dev/null | grep -q "install ok installed" &&
   [ ! -e "$state/installed-by-test" ]; then
  echo "SKIP: libplcapp is installed on this machine; the test does not replace it"
  exit 77
fi

mkdir -p "$root"
work=$(mktemp -d "$root/deb.XXXXXX")
remove() {
  dpkg --purge libplcapp >/dev/null 2>&1 || true
  rm -f "$state/installed-by-test"
  rm -rf "$work"
}
trap remove EXIT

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
dpkg_retry dpkg -i "$deb"
echo "--- installed $(dpkg-query -W libplcapp)"

# Word splitting of PLC_TARGET_RUN wanted.
# shellcheck disable=SC2086
run() { ${PLC_TARGET_RUN:-} "$@"; }
toolchain=()
[ -z "${PLC_TOOLCHAIN_FILE:-}" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PLC_TOOLCHAIN_FILE")
plcctl_out=$(run /usr/bin/plcctl --cycles 3 --ticktime-ms 5 2>&1) || { echo "$plcctl_out"; echo "FAIL: plcctl"; exit 1; }
echo "$plcctl_out"
grep -Eq "stopped after [0-9]+ cycles" <<<"$plcctl_out" || { echo "FAIL: plcctl output"; exit 1; }

echo "--- find_package consumer against the system's package"
cmake -S "$source/tests/install/consumer_cmake" -B "$work/host" -G Ninja \
      -DCMAKE_C_COMPILER="$cc" "${toolchain[@]}" >"$work/c.log" || { cat "$work/c.log"; exit 1; }
cmake --build "$work/host" >"$work/b.log" || { cat "$work/b.log"; exit 1; }
run "$work/host/cmake_host" | tee "$work/host.out"
grep -q "from /usr/lib/.*/libplcapp.so.0," "$work/host.out" || { echo "FAIL: not the installed library"; exit 1; }
echo "--- pkg-config sees it: $(env -u PKG_CONFIG_PATH ${PLC_PKG_CONFIG_LIBDIR:+PKG_CONFIG_LIBDIR=$PLC_PKG_CONFIG_LIBDIR} pkg-config --modversion plcapp)"

dpkg_retry dpkg --purge libplcapp
rm -f "$state/installed-by-test"
if dpkg-query -W libplcapp >/dev/null 2>&1; then echo "FAIL: dpkg still knows libplcapp after the purge"; exit 1; fi
[ ! -e /usr/bin/plcctl ] || { echo "FAIL: /usr/bin/plcctl left behind"; exit 1; }
echo "deb: installed, used and removed"
