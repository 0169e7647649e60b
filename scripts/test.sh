#!/usr/bin/env bash
# The whole test suite: native plain, ASan+UBSan, TSan, the 32-bit Windows
# DLL under wine, and the 64-bit and 32-bit ARM Linux builds under qemu-user.
# Exits non-zero if any build or test fails.
# Presets can be named to run only those: test.sh default mingw32
set -uo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(default asan tsan mingw32 aarch64 armhf)

# Install only what the named presets need.
modes=(native)
for preset in "${presets[@]}"; do
  case "$preset" in
    mingw32) modes+=(windows) ;;
    aarch64|armhf) modes+=(arm) ;;
  esac
done
bash scripts/setup.sh "${modes[@]}" || exit 1

failed=()
for preset in "${presets[@]}"; do
  echo "=== $preset ==="
  if cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" &&
     ctest --preset "$preset" -j "$(nproc)"; then
    :
  else
    failed+=("$preset")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED presets: ${failed[*]}"
  exit 1
fi
echo "all presets passed: ${presets[*]}"
