// The few console facts plcctl needs that differ between platforms.
#pragma once

#include <cstdio>

namespace host {

// True when both standard input and standard output are a terminal.
bool is_interactive_terminal();

// Keeps standard output for plcctl's data: returns a stream on the original
// standard output and points file descriptor 1 at standard error, so that
// anything the library prints on standard output (start-up notices and
// failures) lands on standard error instead of inside CSV or JSON lines.
std::FILE* take_stdout_for_data();

// A reader that goes away (plcctl ... | head) makes writes fail instead of
// killing the process, so plcctl can still stop the PLC cleanly.
void survive_closed_output();

// Ctrl-C, SIGTERM and (where there is one) SIGHUP call `handler`.
void install_stop_signals(void (*handler)(int));
// SIGHUP calls `handler` instead (nothing where there is no SIGHUP).
void install_reload_signal(void (*handler)(int));

}  // namespace host
