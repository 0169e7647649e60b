#!/usr/bin/env bash
# Installs what the builds need on Debian 12, only where it is missing.
#   setup.sh native   compilers, CMake, Ninja, GoogleTest, Google Benchmark,
#                     pkg-config, python3 and the Debian packaging tools,
#                     cyclictest (rt-tests) for plc-timing, clang-14 and its
#                     runtime libraries for the fuzz build
#   setup.sh all      the above plus mingw-w64 (i686, -posix) and wine32
set -euo pipefail
want=${1:-all}

native=(cmake ninja-build g++ gcc googletest libgtest-dev libbenchmark-dev binutils rt-tests
        make pkg-config python3 dpkg-dev file lintian)
windows=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32)
native+=(libcli11-dev libncurses-dev python3-dev tmux help2man)  # plcctl and its tests
native+=(libmodbus-dev mbpoll python3-pymodbus python3-serial-asyncio)  # plcctl run --modbus and its test clients
native+=(libcpp-httplib-dev nlohmann-json3-dev chromium chromium-driver python3-selenium)  # plcctl --web and its tests
native+=(clang-14 libclang-rt-14-dev)  # the libFuzzer build of fuzz/ (PLC_FUZZ=ON)

packages=("${native[@]}")
[ "$want" = all ] && packages+=("${windows[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ "$want" = all ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
echo "installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
