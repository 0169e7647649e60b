// Tells a service manager how the run goes, by its notify protocol: one
// datagram of "KEY=value" lines to the socket $NOTIFY_SOCKET names (a path,
// or "@name" for an abstract socket).
//
//   READY=1      once the first cycle has run (with the first STATUS=)
//   STATUS=...   the cycle rate and the lost ticks, every few seconds
//   WATCHDOG=1   only while cycles complete: at most every half of
//                $WATCHDOG_USEC, and only when the cycle count has grown
//                since the last one, so a cycle stuck in an endless loop
//                lets the manager's watchdog expire
//   STOPPING=1   when the stop begins
//
// Without $NOTIFY_SOCKET (not started by a service manager), and on
// Windows, nothing is sent and nothing changes. The sending is a function
// the notifier is given, so tests drive the notifier with a clock and
// counts of their own and see each message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace host {

// Sends one message; what it returns is not looked at (a manager that went
// away changes nothing for the PLC).
using NotifySend = std::function<void(const std::string& message)>;

// A sender to the socket `address` names ("/run/...", "@abstract"); empty
// when there is none (empty address, one the system cannot use, Windows),
// with the reason in *why when one was named.
NotifySend notify_socket(const std::string& address, std::string* why);

// What the environment asks for: the socket, and the watchdog's interval
// ($WATCHDOG_USEC; 0 when unset, malformed, or meant for another process
// by $WATCHDOG_PID).
struct NotifyEnvironment {
  std::string socket;
  std::chrono::microseconds watchdog{0};
};
NotifyEnvironment notify_environment_from(const char* notify_socket, const char* watchdog_usec,
                                          const char* watchdog_pid, long own_pid);
NotifyEnvironment notify_environment();  // from this process's environment

class ServiceNotifier {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kStatusEvery{2};

  // `send` empty: a notifier that sends nothing. `watchdog` 0: no WATCHDOG=1.
  ServiceNotifier(NotifySend send, std::chrono::microseconds watchdog);

  bool active() const { return static_cast<bool>(send_); }
  // Each round of the run loop: the cycles completed since the start and
  // the ticks lost, as the library counts them, at `now`.
  void update(uint64_t cycles, uint64_t lost_ticks, Clock::time_point now);
  // The stop begins; `why` (may be empty) goes into the last STATUS=.
  void stopping(const std::string& why);

  bool ready() const { return ready_; }

 private:
  std::string status(uint64_t cycles, uint64_t lost_ticks, Clock::time_point now) const;

  NotifySend send_;
  std::chrono::microseconds watchdog_;
  bool ready_ = false;
  bool stopping_ = false;
  uint64_t fed_cycles_ = 0;  // the count at the last WATCHDOG=1
  Clock::time_point fed_at_{};
  uint64_t status_cycles_ = 0;  // the count at the last STATUS=
  Clock::time_point status_at_{};
};

}  // namespace host
