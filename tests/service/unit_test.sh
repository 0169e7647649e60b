#!/bin/sh
# plcctl.service passes `systemd-analyze verify` without a word, its
# sandbox rates OK in `systemd-analyze security`, and the config file it
# reads runs as it is and with every example line of it set.
#   unit_test.sh UNIT_IN PLCCTL CONFIG MANPAGE
# Exits 77 (skipped) where systemd-analyze is missing or cannot run here.
set -u
unit_in=$1 plcctl=$2 config=$3 manpage=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# ---- the config file ------------------------------------------------------------
"$plcctl" --config "$config" --cycles 2 --ticktime-ms 5 >"$work/run.out" 2>&1 ||
  { cat "$work/run.out"; fail "plcctl does not run with $config"; }
grep -q "stopped after" "$work/run.out" || { cat "$work/run.out"; fail "no summary with $config"; }
# Every example line set: each key and value is one plcctl takes.
sed -n 's/^# \([a-z-]* = .*\)$/\1/p' "$config" >"$work/all.conf"
[ "$(wc -l <"$work/all.conf")" -ge 20 ] || fail "only $(wc -l <"$work/all.conf") example lines in $config"
# A service this build of plcctl lacks (Modbus on the ARM builds) takes none
# of its keys: those lines are left out, each group only when plcctl says so.
for service in modbus web python mqtt; do
  grep -m1 "^$service = " "$work/all.conf" >"$work/one.conf" || continue
  if "$plcctl" --config "$work/one.conf" --help 2>&1 | grep -q "not available in this build"; then
    sed -i "/^$service[a-z-]* = /d" "$work/all.conf"
  fi
done
"$plcctl" --config "$work/all.conf" --help >"$work/all.out" 2>&1 ||
  { cat "$work/all.conf" "$work/all.out"; fail "an example line of $config is not one plcctl takes"; }
echo "config file: runs as shipped; its $(wc -l <"$work/all.conf") example lines are all plcctl's"

# ---- the unit ---------------------------------------------------------------------
command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze is not installed (scripts/setup.sh installs systemd)"; exit 77; }
# The manual page the unit's Documentation= names, where man finds it
# (a build without help2man has none: then the page is not looked for).
mkdir -p "$work/man/man1"
man_check=--man=yes
if [ -f "$manpage" ]; then cp "$manpage" "$work/man/man1/"; else man_check=--man=no; fi
sed "s|@PLC_PLCCTL@|$plcctl|; s|@PLC_CONFIG@|$config|" "$unit_in" >"$work/plcctl.service"
# A unit known to be good must pass first, or this system cannot verify.
printf '[Service]\nType=oneshot\nExecStart=/bin/true\n' >"$work/probe.service"
if ! out=$(cd "$work" && systemd-analyze verify ./probe.service 2>&1) || [ -n "$out" ]; then
  echo "SKIP: systemd-analyze verify cannot run here: $out"
  exit 77
fi
out=$(cd "$work" && MANPATH="$work/man" systemd-analyze verify $man_check ./plcctl.service 2>&1)
rc=$?
[ "$rc" -eq 0 ] && [ -z "$out" ] || fail "systemd-analyze verify plcctl.service (exit $rc): $out"
echo "systemd-analyze verify: plcctl.service passes without a word"
# The check sees a fault: a setting it cannot parse.
sed 's/^ProtectSystem=strict$/ProtectSystem=sometimes/' "$work/plcctl.service" >"$work/broken.service"
out=$(cd "$work" && MANPATH="$work/man" systemd-analyze verify $man_check ./broken.service 2>&1)
case "$out" in *sometimes*) ;; *) fail "a broken setting passed verify: '$out'" ;; esac
# The sandbox.
security=$(cd "$work" && systemd-analyze security --offline=yes ./plcctl.service 2>&1)
level=$(printf '%s\n' "$security" | grep -o 'Overall exposure level for plcctl.service: [0-9.]* [A-Z]*')
echo "$level"
case "$level" in *" OK") ;; *) printf '%s\n' "$security"; fail "the sandbox rates '$level', not OK" ;; esac
for key in Type=notify WatchdogSec= Restart=on-failure StateDirectory=plcapp NoNewPrivileges=yes \
           ProtectSystem=strict ProtectHome=yes PrivateTmp=yes "AmbientCapabilities=CAP_SYS_NICE CAP_IPC_LOCK" \
           LimitRTPRIO= LimitMEMLOCK= "ExecStart=$plcctl run --config $config"; do
  grep -q "^$key" "$work/plcctl.service" || fail "plcctl.service lacks $key"
done
echo "plcctl.service: notify, watchdog, restart, state directory, capabilities, sandbox"
