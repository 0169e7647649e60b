#!/usr/bin/env bash
# The main job: build the Linux library and run plcctl on it.
# Arguments go to plcctl (e.g. --cycles 50 --ticktime-ms 10).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh native
cmake --preset default >/dev/null
cmake --build --preset default
exec build/default/bin/plcctl "$@"
