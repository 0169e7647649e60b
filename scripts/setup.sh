#!/usr/bin/env bash
# Installs what the builds need on Debian 12, only where it is missing.
#   setup.sh native   compilers, CMake, Ninja, GoogleTest, Google Benchmark,
#                     pkg-config, python3 and the Debian packaging tools,
#                     cyclictest (rt-tests) for plc-timing, clang-14 and its
#                     runtime libraries for the fuzz build
#   setup.sh windows  native, plus mingw-w64 (i686, -posix) and wine32
#   setup.sh arm      native, plus the aarch64 and armhf cross compilers,
#                     qemu-user, and plcctl's libraries for arm64 and armhf
#                     (adds those architectures for Debian's multiarch)
#   setup.sh all      all of them (the default)
# Several modes may be named: setup.sh windows arm
set -euo pipefail
modes=("$@")
[ ${#modes[@]} -eq 0 ] && modes=(all)

native=(cmake ninja-build g++ gcc googletest libgtest-dev libbenchmark-dev binutils rt-tests
        make pkg-config python3 dpkg-dev file lintian)
windows=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32)
native+=(libcli11-dev libncurses-dev python3-dev tmux help2man)  # plcctl and its tests
native+=(libmodbus-dev mbpoll python3-pymodbus python3-serial-asyncio)  # plcctl run --modbus and its test clients
native+=(nlohmann-json3-dev curl chromium chromium-driver python3-selenium)  # plcctl --web and its tests
native+=(clang-14 libclang-rt-14-dev)  # the libFuzzer build of fuzz/ (PLC_FUZZ=ON)
# GoogleTest is built from /usr/src/googletest by each cross build itself;
# the libraries plcctl and the benchmarks link come as the target's own
# Debian packages, installed beside the machine's (multiarch).
arm=(gcc-aarch64-linux-gnu g++-aarch64-linux-gnu gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf
     qemu-user)
for arch in arm64 armhf; do
  arm+=("libncurses-dev:$arch" "libpython3-dev:$arch" "libbenchmark-dev:$arch")
done

packages=("${native[@]}")
foreign=()
for mode in "${modes[@]}"; do
  case "$mode" in
    native) ;;
    windows) packages+=("${windows[@]}"); foreign+=(i386) ;;
    arm) packages+=("${arm[@]}"); foreign+=(arm64 armhf) ;;
    all) packages+=("${windows[@]}" "${arm[@]}"); foreign+=(i386 arm64 armhf) ;;
    *) echo "setup.sh: unknown mode '$mode' (native, windows, arm or all)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
for arch in "${foreign[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
done
echo "installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
