// Runs Debian's cyclictest (package rt-tests) beside the library, with the
// cycle thread's timer slack, and keeps the machine's wake-up latency
// setting the same for both. One small backend per platform.
#pragma once

#include <string>

namespace timing {

// How this platform's cycle thread is tuned for the timer, for the header.
const char* timer_tuning();

// The cyclictest program on PATH, or "" when it is not installed.
std::string find_cyclictest();

// Runs one measuring thread for `cycles` cycles of `period_us`, SCHED_FIFO
// at `fifo_priority` (0: normal), with a 1 us histogram up to
// `histogram_us`, and a timer slack of 1 ns set before it starts (slack is
// kept across exec). The program's standard output, or false with *error.
bool run_cyclictest(const std::string& program, long period_us, long cycles, int fifo_priority,
                    long histogram_us, std::string* output, std::string* error);

// Holds the CPU wake-up latency request at 0 us while alive, as cyclictest
// does for its own runs, so that the library's rounds run under the same
// condition. Does nothing where the request is unavailable.
class WakeLatencyHold {
 public:
  WakeLatencyHold();
  ~WakeLatencyHold();
  WakeLatencyHold(const WakeLatencyHold&) = delete;
  WakeLatencyHold& operator=(const WakeLatencyHold&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace timing
