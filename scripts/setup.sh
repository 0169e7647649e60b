#!/usr/bin/env bash
# Installs what the builds need on Debian 12, only where it is missing.
#   setup.sh run      what the main job (scripts/run.sh) needs to configure
#                     the default preset and build plcctl with every service:
#                     compilers, CMake, Ninja, pkg-config, the GoogleTest
#                     sources the configure step reads, and plcctl's
#                     libraries (CLI11, ncurses, Python, libmodbus,
#                     nlohmann-json, libmosquitto, protobuf-c)
#   setup.sh native   run, plus the test toolchain: GoogleTest, Google
#                     Benchmark, the Debian packaging tools and lintian,
#                     cyclictest (rt-tests) for plc-timing, tmux, help2man,
#                     the Modbus and web test clients (mbpoll, pymodbus,
#                     curl, Chromium and Selenium), the MQTT tests' broker
#                     and client (mosquitto, paho-mqtt, protobuf, protoc,
#                     openssl), clang-14 and its runtime
#                     libraries for the fuzz build
#   setup.sh windows  native, plus mingw-w64 (i686, -posix) and wine32
#   setup.sh arm      native, plus the aarch64 and armhf cross compilers,
#                     qemu-user, and plcctl's libraries for arm64 and armhf
#                     (adds those architectures for Debian's multiarch)
#   setup.sh all      all of them (the default)
# Several modes may be named: setup.sh windows arm. With --list first, it
# prints the packages the modes need, one a line, and installs nothing.
# apt-get waits up to PLC_APT_LOCK_TIMEOUT seconds (default 600) for the
# package lock, which a fresh machine's own updates often hold at boot.
set -euo pipefail
list_only=false
if [ "${1:-}" = "--list" ]; then
  list_only=true
  shift
fi
modes=("$@")
[ ${#modes[@]} -eq 0 ] && modes=(all)

run=(cmake ninja-build g++ gcc pkg-config googletest)
run+=(libcli11-dev libncurses-dev python3-dev)  # plcctl, its live view and --python
run+=(libmodbus-dev nlohmann-json3-dev)  # plcctl run --modbus and --web
run+=(libmosquitto-dev libprotobuf-c-dev protobuf-c-compiler)  # plcctl run --mqtt (Sparkplug B)
native=("${run[@]}" libgtest-dev libbenchmark-dev binutils rt-tests make python3 dpkg-dev file lintian)
native+=(tmux help2man)  # plcctl's terminal tests and manual pages
native+=(mbpoll python3-pymodbus python3-serial-asyncio)  # the Modbus test clients
native+=(curl chromium chromium-driver python3-selenium)  # the web monitor's test clients
native+=(mosquitto python3-paho-mqtt python3-protobuf protobuf-compiler openssl)  # the MQTT tests' broker and client
native+=(clang-14 libclang-rt-14-dev)  # the libFuzzer build of fuzz/ (PLC_FUZZ=ON)
windows=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32)
# GoogleTest is built from /usr/src/googletest by each cross build itself;
# the libraries plcctl and the benchmarks link come as the target's own
# Debian packages, installed beside the machine's (multiarch).
arm=(gcc-aarch64-linux-gnu g++-aarch64-linux-gnu gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf
     qemu-user)
for arch in arm64 armhf; do
  arm+=("libncurses-dev:$arch" "libpython3-dev:$arch" "libbenchmark-dev:$arch")
done
packages=()
foreign=()
for mode in "${modes[@]}"; do
  case "$mode" in
    run) packages+=("${run[@]}") ;;
    native) packages+=("${native[@]}") ;;
    windows) packages+=("${native[@]}" "${windows[@]}"); foreign+=(i386) ;;
    arm) packages+=("${native[@]}" "${arm[@]}"); foreign+=(arm64 armhf) ;;
    all) packages+=("${native[@]}" "${windows[@]}" "${arm[@]}"); foreign+=(i386 arm64 armhf) ;;
    *) echo "setup.sh: unknown mode '$mode' (run, native, windows, arm or all)" >&2; exit 2 ;;
  esac
done
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++')
if $list_only; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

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
lock=(-o "DPkg::Lock::Timeout=${PLC_APT_LOCK_TIMEOUT:-600}")
$sudo apt-get "${lock[@]}" update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get "${lock[@]}" install -y -q --no-install-recommends "${missing[@]}"
