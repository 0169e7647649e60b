// Windows backend of the cyclictest runner: there is no cyclictest, so the
// tool prints the library's figures alone.
#include "bench/cyclictest_runner.h"

namespace timing {

const char* timer_tuning() { return "timer resolution 1 ms"; }

std::string find_cyclictest() { return ""; }

bool run_cyclictest(const std::string&, long, long, int, long, std::string*, std::string* error) {
  *error = "cyclictest is not available on Windows";
  return false;
}

WakeLatencyHold::WakeLatencyHold() = default;
WakeLatencyHold::~WakeLatencyHold() = default;

}  // namespace timing
