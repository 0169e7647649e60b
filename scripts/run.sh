#!/usr/bin/env bash
# The main job: build the Linux library and plcctl, and run plcctl on it.
# Arguments go to plcctl, e.g.
#   run --force BIT5=1 --trace BIT5 --trace IN5 --trace OUT5 --duration 3
# With none, plcctl opens its live view on a terminal. Only plcctl and what
# it loads are built (not the tests), and everything the setup and the build
# print goes to standard error, so standard output holds plcctl's data
# alone: bash scripts/run.sh run --format csv --cycles 5 > out.csv
set -euo pipefail
cd "$(dirname "$0")/.."
{
  bash scripts/setup.sh run  # what plcctl needs, not the test toolchain
  [ -f build/default/build.ninja ] || cmake --preset default
  cmake --build --preset default --target plcctl
} >&2
exec build/default/bin/plcctl "$@"
