#!/bin/sh
# Usage: qemu-run.sh CPU SYSROOT PROGRAM [ARGS...]
# Runs a program of another architecture under qemu-user for ctest. The
# dynamic loader and the C and C++ runtimes come from SYSROOT, the cross
# toolchain's own (the ones the program was linked against); other libraries
# (ncurses, Python) from Debian's multiarch folders. SYSROOT/lib goes first on
# the library path because the loader would otherwise take the multiarch C
# library, a different build that its loader does not match.
# The program sees PLC_UNDER_EMULATION=CPU: a test that measures something
# the emulator does not pass through to the kernel skips itself by it. And
# PLC_EMULATOR, this command, by which a test starts a child of its own.
cpu=$1 sysroot=$2
shift 2
exec "qemu-$cpu" -L "$sysroot" -E "LD_LIBRARY_PATH=$sysroot/lib" -E "PLC_UNDER_EMULATION=$cpu" \
  -E "PLC_EMULATOR=$0 $cpu $sysroot" "$@"
