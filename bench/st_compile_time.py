#!/usr/bin/env python3
"""plcc's compile time on a generated Structured Text program.

Writes a program of about --lines lines (default 10,000): programs of about
a hundred lines each, with their own variables and a function block, every
kind of statement (assignments with arithmetic, bit strings, conversions,
IF/ELSIF, CASE with lists and ranges, FOR, WHILE, REPEAT, block and
function calls), and a configuration that runs an instance of each. Then
times, best of --runs:
  plcc check     the front end alone (lexer, parser, names and types)
  plcc generate  the front end and the C++ generation
  plcc build     all of it and the C++ compiler, into a PLC library
and prints one line per step.

  bench/st_compile_time.py --plcc build/default/bin/plcc [--lines 10000] [--runs 3]
                           [--keep DIR] [--no-build]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

def unit(k):
    """One program of about a hundred lines, numbered k."""
    out = []
    out.append(f"PROGRAM P{k}")
    out.append("  VAR")
    out.append("    i, j, n : DINT; acc : DINT := 1; total : LINT;")
    out.append("    w : WORD := 16#00F0; b : BYTE := 2#1010_0101; flag : BOOL;")
    out.append("    r : REAL := 1.5; lr : LREAL; t : TIME := T#1s500ms; s : STRING[20] := 'unit';")
    out.append("    c : Step; u : UINT; si : SINT; state : INT;")
    out.append("  END_VAR")
    out.append("  VAR_EXTERNAL shared : DINT; run : BOOL; END_VAR")
    body = []
    # Twelve groups of seven lines: every kind of statement.
    for g in range(12):
        v = k * 12 + g
        body.append(f"  acc := acc + {v % 97} * (i - {g}) / {g + 1} MOD {g + 7};")
        body.append(f"  IF acc > {v} AND NOT flag THEN flag := TRUE; ELSIF acc < -{v} THEN flag := FALSE; ELSE acc := acc / 2; END_IF;")
        body.append(f"  CASE state OF 0: state := 1; 1, 2: state := state + 1; 3..9: state := 0; ELSE state := {g}; END_CASE;")
        body.append(f"  FOR i := 1 TO {g + 3} BY 1 DO total := total + DINT_TO_LINT(i * {g + 2}); END_FOR;")
        body.append(f"  w := SHL(w, 1) OR ROR(WORD#{v % 65536}, {g % 16}); b := b XOR BYTE#{v % 256};")
        body.append(f"  c(go := flag, limit := {g + 10}); n := c.count + Twice(x := n MOD 1000);")
        body.append(f"  r := r * 0.5 + INT_TO_REAL(state); lr := LIMIT(0.0, REAL_TO_LREAL(r), 100.0); t := t + T#{g + 1}ms;")
    body.append("  j := 0; WHILE j < 3 DO j := j + 1; END_WHILE;")
    body.append("  REPEAT j := j - 1; UNTIL j <= 0 END_REPEAT;")
    body.append(f"  u := UINT#{k % 60000} + 1; si := SINT#-5; shared := shared + 1;")
    body.append("  IF run THEN s := 'running'; ELSE s := 'idle'; END_IF;")
    out.extend(body)
    out.append("END_PROGRAM")
    out.append("")
    return out


def program(lines):
    """Programs are added until, with the configuration, there are `lines` lines."""
    out = [
        "(* A generated program for timing plcc. *)",
        "FUNCTION_BLOCK Step",
        "  VAR_INPUT go : BOOL; limit : INT := 10; END_VAR",
        "  VAR_OUTPUT count : DINT; END_VAR",
        "  VAR last : BOOL; END_VAR",
        "  IF go AND NOT last AND count < limit THEN count := count + 1; END_IF;",
        "  last := go;",
        "END_FUNCTION_BLOCK",
        "",
        "FUNCTION Twice : DINT",
        "  VAR_INPUT x : DINT; END_VAR",
        "  Twice := x * 2;",
        "END_FUNCTION",
        "",
    ]
    units = 0
    while units == 0 or len(out) + units + 7 < lines:
        out.extend(unit(units))
        units += 1
    out.append("CONFIGURATION Cfg")
    out.append("  VAR_GLOBAL shared : DINT; run : BOOL := TRUE; END_VAR")
    out.append("  RESOURCE Res ON cpu")
    out.append("    TASK Main (INTERVAL := T#20ms, PRIORITY := 1);")
    for k in range(units):
        out.append(f"    PROGRAM I{k} WITH Main : P{k};")
    out.append("  END_RESOURCE")
    out.append("END_CONFIGURATION")
    return "\n".join(out) + "\n"


def best_time(command, runs):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        elapsed = time.perf_counter() - start
        if result.returncode != 0:
            sys.exit(f"{' '.join(command)} failed ({result.returncode}):\n{result.stderr[:4000]}")
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--plcc", required=True)
    parser.add_argument("--lines", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--keep", help="write the program and outputs here instead of a temporary folder")
    parser.add_argument("--no-build", action="store_true", help="time check and generate only")
    args = parser.parse_args()

    folder = args.keep or tempfile.mkdtemp(prefix="plcc-time-")
    os.makedirs(folder, exist_ok=True)
    source = os.path.join(folder, "big.st")
    text = program(args.lines)
    with open(source, "w") as f:
        f.write(text)
    lines = text.count("\n")
    print(f"program: {lines} lines, {len(text)} bytes ({source})")

    check = best_time([args.plcc, "check", source], args.runs)
    print(f"plcc check     {check * 1000:9.1f} ms  ({lines / check:,.0f} lines/s)")
    generate = best_time([args.plcc, "generate", source, "-o", os.path.join(folder, "app"), "--name", "big"], args.runs)
    generated = os.path.join(folder, "app", "big.cpp")
    with open(generated) as f:
        cpp_lines = sum(1 for _ in f)
    print(f"plcc generate  {generate * 1000:9.1f} ms  ({cpp_lines} lines of C++)")
    if not args.no_build:
        build = best_time([args.plcc, "build", source, "-o", os.path.join(folder, "libbig.so")], max(1, min(args.runs, 2)))
        print(f"plcc build     {build * 1000:9.1f} ms  (front end, generation and the C++ compiler)")


if __name__ == "__main__":
    main()
