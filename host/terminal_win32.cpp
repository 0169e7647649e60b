// Win32 backend of the console helpers (the C runtime's descriptor calls).
#include <io.h>

#include <csignal>

#include "host/terminal.h"

namespace host {

bool is_interactive_terminal() { return _isatty(0) != 0 && _isatty(1) != 0; }

std::FILE* take_stdout_for_data() {
  std::fflush(stdout);
  const int data = _dup(1);
  if (data < 0) return stdout;
  std::FILE* out = _fdopen(data, "w");
  if (out == nullptr) {
    _close(data);
    return stdout;
  }
  _dup2(2, 1);
  return out;
}

void survive_closed_output() {}  // a closed pipe only fails the write here

void install_stop_signals(void (*handler)(int)) {
  std::signal(SIGINT, handler);
  std::signal(SIGTERM, handler);
}

void install_reload_signal(void (*)(int)) {}

}  // namespace host
