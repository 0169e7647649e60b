#!/usr/bin/env bash
# The main job: build the Linux library and run plcctl on it.
# Arguments go to plcctl, e.g.
#   run --force BIT5=1 --trace BIT5 --trace IN5 --trace OUT5 --duration 3
# With none, plcctl opens its live view on a terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh native
cmake --preset default >/dev/null
cmake --build --preset default
exec build/default/bin/plcctl "$@"
