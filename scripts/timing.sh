#!/usr/bin/env bash
# Cycle timing: build the Linux library and run plc-timing on it, side by
# side with cyclictest. Arguments go to plc-timing
# (e.g. --period-ms 1 --cycles 20000 --rounds 3 --fifo 80).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh native
cmake --preset default >/dev/null
cmake --build --preset default --target plc-timing
exec build/default/bin/plc-timing --lib build/default/bin/libplcapp.so "$@"
