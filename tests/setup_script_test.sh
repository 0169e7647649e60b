#!/usr/bin/env bash
# scripts/setup.sh with apt-get and dpkg-query replaced by fakes on PATH
# (nothing is installed): the main job's mode asks for plcctl's build needs
# alone, the test modes for everything, and every apt-get call waits for
# the package lock.
#   setup_script_test.sh SOURCE_DIR
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir "$work/bin"
cat >"$work/bin/apt-get" <<FAKE
#!/bin/sh
echo "\$*" >>"$work/apt.log"
FAKE
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"  # nothing is installed
chmod +x "$work/bin/apt-get" "$work/bin/dpkg-query"
setup() { PATH="$work/bin:$PATH" bash "$source/scripts/setup.sh" "$@"; }

# What the main job installs: plcctl's build, not the test toolchain.
run_list=$(setup --list run)
for need in cmake ninja-build g++ pkg-config googletest libcli11-dev libncurses-dev python3-dev \
            libmodbus-dev nlohmann-json3-dev; do
  grep -qx -- "$need" <<<"$run_list" || fail "setup.sh run lacks $need"
done
for test_only in chromium chromium-driver python3-selenium clang-14 libclang-rt-14-dev lintian \
                 libgtest-dev libbenchmark-dev mbpoll python3-pymodbus curl tmux wine; do
  ! grep -qx -- "$test_only" <<<"$run_list" || fail "setup.sh run installs $test_only, which only the tests need"
done
# Each test mode holds the main job's packages and more.
for mode in native windows arm all; do
  list=$(setup --list "$mode")
  while read -r p; do grep -qx -- "$p" <<<"$list" || fail "setup.sh $mode lacks $p"; done <<<"$run_list"
  [ "$(wc -l <<<"$list")" -gt "$(wc -l <<<"$run_list")" ] || fail "setup.sh $mode holds no more than run"
done
grep -q 'scripts/setup.sh run' "$source/scripts/run.sh" || fail "scripts/run.sh does not install with setup.sh run"

# Installing: both apt-get calls wait for the lock; the list is run's.
# (Not as another user: setup.sh would call apt-get through sudo, past the fake.)
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the install check runs as root only (CI runs the suite as root)"
  exit 77
fi
: >"$work/apt.log"
setup run >/dev/null
[ "$(wc -l <"$work/apt.log")" -eq 2 ] || { cat "$work/apt.log"; fail "expected apt-get update and install"; }
while read -r call; do
  case "$call" in *"-o DPkg::Lock::Timeout=600 "*) ;; *) fail "apt-get $call does not wait for the lock";; esac
done <"$work/apt.log"
installed=$(sed -n 's/.*install -y -q --no-install-recommends //p' "$work/apt.log")
[ "$installed" = "$(tr '\n' ' ' <<<"$run_list" | sed 's/ $//')" ] || fail "setup.sh run installed '$installed'"
: >"$work/apt.log"
PLC_APT_LOCK_TIMEOUT=5 setup run >/dev/null
grep -q -- "-o DPkg::Lock::Timeout=5 " "$work/apt.log" || fail "PLC_APT_LOCK_TIMEOUT is not taken"
echo "setup.sh: run installs $(wc -l <<<"$run_list") packages; every apt-get waits for the lock"
