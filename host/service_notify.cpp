// The notifier's rules; the socket itself is in service_notify_<platform>.cpp.
#include "host/service_notify.h"

#include <cstdio>
#include <cstdlib>

namespace host {

// Turns the watchdog settings into an interval, then decides in each round which lines the service
// manager gets. Calls to update() send nothing until a cycle has completed; the first such call
// sends READY=1 and sets the baselines for feeding the watchdog and for the status rate. Later
// calls compare with those baselines and join what is due into one message. Once stopping() has
// run, both stay silent.
NotifyEnvironment notify_environment_from(const char* notify_socket, const char* watchdog_usec,
                                          const char* watchdog_pid, long own_pid) {
  NotifyEnvironment env;
  if (notify_socket != nullptr) env.socket = notify_socket;
  if (watchdog_usec == nullptr || *watchdog_usec == '\0') return env;
  char* end = nullptr;
  const unsigned long long usec = std::strtoull(watchdog_usec, &end, 10);
  // A trailing non-digit ("30s") leaves `end` short of the terminator, and strtoull would accept
  // "-1" by wrapping it to a huge number, so both leave the watchdog off.
  if (*end != '\0' || watchdog_usec[0] == '-' || usec == 0) return env;
  if (watchdog_pid != nullptr && *watchdog_pid != '\0') {
    const long pid = std::strtol(watchdog_pid, &end, 10);
    if (*end != '\0' || pid != own_pid) return env;  // another process's watchdog
  }
  env.watchdog = std::chrono::microseconds(static_cast<long long>(usec));
  return env;
}

ServiceNotifier::ServiceNotifier(NotifySend send, std::chrono::microseconds watchdog)
    : send_(std::move(send)), watchdog_(watchdog) {}

std::string ServiceNotifier::status(uint64_t cycles, uint64_t lost_ticks, Clock::time_point now) const {
  const double seconds = std::chrono::duration<double>(now - status_at_).count();
  char text[160];
  // Before READY there is no baseline, and a zero interval would divide by zero, so only the
  // totals are shown.
  if (!ready_ || seconds <= 0) {
    std::snprintf(text, sizeof text, "STATUS=running: %llu cycles, %llu ticks lost",
                  static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(lost_ticks));
  } else if (cycles == status_cycles_) {
    std::snprintf(text, sizeof text, "STATUS=no cycle completed for %.1f s: %llu cycles, %llu ticks lost",
                  seconds, static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(lost_ticks));
  } else {
    // From 1000 to 1200 cycles in 2 s this shows 100.0 cycles/s.
    std::snprintf(text, sizeof text, "STATUS=running: %.1f cycles/s, %llu cycles, %llu ticks lost",
                  static_cast<double>(cycles - status_cycles_) / seconds, static_cast<unsigned long long>(cycles),
                  static_cast<unsigned long long>(lost_ticks));
  }
  return text;
}

void ServiceNotifier::update(uint64_t cycles, uint64_t lost_ticks, Clock::time_point now) {
  if (!send_ || stopping_) return;
  if (!ready_) {
    if (cycles == 0) return;
    std::string message = "READY=1\n" + status(cycles, lost_ticks, now);
    if (watchdog_.count() > 0) message += "\nWATCHDOG=1";
    send_(message);
    ready_ = true;
    fed_cycles_ = status_cycles_ = cycles;
    fed_at_ = status_at_ = now;
    return;
  }
  std::string message;
  if (watchdog_.count() > 0 && cycles > fed_cycles_ && now - fed_at_ >= watchdog_ / 2) {
    message = "WATCHDOG=1";
    fed_cycles_ = cycles;
    fed_at_ = now;
  }
  if (now - status_at_ >= kStatusEvery) {
    // status() must run before the baselines move, or the cycles since the last STATUS= would read
    // as none.
    message += (message.empty() ? "" : "\n") + status(cycles, lost_ticks, now);
    status_cycles_ = cycles;
    status_at_ = now;
  }
  if (!message.empty()) send_(message);
}

void ServiceNotifier::stopping(const std::string& why) {
  if (!send_ || stopping_) return;
  stopping_ = true;
  send_("STOPPING=1\nSTATUS=stopping" + (why.empty() ? std::string() : ": " + why));
}

}  // namespace host
