#!/usr/bin/env bash
# The whole test suite: native plain, ASan+UBSan, TSan, and the 32-bit
# Windows DLL under wine. Exits non-zero if any build or test fails.
# Presets can be named to run only those: test.sh default mingw32
set -uo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(default asan tsan mingw32)

# The Windows tool chain and wine only for the preset that uses them.
needs=native
for preset in "${presets[@]}"; do
  [ "$preset" = mingw32 ] && needs=all
done
bash scripts/setup.sh "$needs" || exit 1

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
