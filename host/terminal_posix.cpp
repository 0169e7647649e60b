// POSIX backend of the console helpers.
#include <unistd.h>

#include <csignal>
#include <initializer_list>

#include "host/terminal.h"

namespace host {

// Wraps the terminal test, the redirection of standard output and the signal set-up in POSIX
// calls.
bool is_interactive_terminal() { return isatty(0) == 1 && isatty(1) == 1; }

std::FILE* take_stdout_for_data() {
  std::fflush(stdout);
  const int data = dup(1);
  if (data < 0) return stdout;
  std::FILE* out = fdopen(data, "w");
  if (out == nullptr) {
    close(data);
    return stdout;
  }
  // Only done once `out` exists, so both failure paths above return a stdout that still points at
  // its original target.
  dup2(2, 1);
  return out;
}

void survive_closed_output() { std::signal(SIGPIPE, SIG_IGN); }

void install_stop_signals(void (*handler)(int)) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, handler);
}

void install_reload_signal(void (*handler)(int)) { std::signal(SIGHUP, handler); }

}  // namespace host
