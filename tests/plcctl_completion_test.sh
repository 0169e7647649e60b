#!/usr/bin/env bash
# The bash completion: commands, every option each command's --help lists,
# and the variable names plcctl vars prints after --trace and --force.
#   plcctl_completion_test.sh COMPLETION_SCRIPT PLCCTL
set -u
source "$1"
plcctl=$2

complete_line() {  # the words of a command line, the last one being completed
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _plcctl
}
fail() { echo "FAIL: $1"; exit 1; }
has() { printf '%s\n' "${COMPREPLY[@]}" | grep -qx -- "$1"; }

complete_line "$plcctl" ""
has run || fail "no run command offered"
has vars || fail "no vars command offered"

# Every option --help names is offered, for each command.
for command in run vars; do
  options=$("$plcctl" $command --help | grep -oE -- '--[a-z][a-z-]+' | sort -u)
  [ -n "$options" ] || fail "no options in $command --help"
  complete_line "$plcctl" $command --
  for option in $options; do has "$option" || fail "$command: $option is not offered"; done
done

# Variable names after --trace: each listed by plcctl vars, and only those.
complete_line "$plcctl" run --trace RES0.INSTANCE1.O
want=$("$plcctl" vars --format csv | awk -F, 'NR > 1 { print $2 }' | grep '^RES0.INSTANCE1.O' | sort)
got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
[ -n "$want" ] || fail "plcctl vars listed nothing"
[ "$got" = "$want" ] || fail "--trace offered '$got', not '$want'"
# After --force a name comes with its '='; --lib on the line is used.
complete_line "$plcctl" --lib "$(dirname "$plcctl")/libplcapp.so" run --force CONFIG0.IN1
want=$("$plcctl" vars --format csv | awk -F, 'NR > 1 { print $2 "=" }' | grep '^CONFIG0.IN1' | sort)
got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
[ "$(echo "$want" | wc -l)" -eq 7 ] || fail "plcctl vars does not list CONFIG0.IN1, IN10..IN15"
[ "$got" = "$want" ] || fail "--force offered '$got', not '$want'"
complete_line "$plcctl" run --format ""
[ "${COMPREPLY[*]}" = "table csv jsonl" ] || fail "--format offered '${COMPREPLY[*]}'"
echo "completion: commands, options of run and vars, variable names"
