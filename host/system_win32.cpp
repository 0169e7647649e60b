// Windows backend of the system requests: the time-critical priority needs
// no privilege, and there is no latency file to hold.
#include "host/system.h"

namespace host {

std::string realtime_refusal(int) { return {}; }

bool LatencyHold::hold(const std::string&, std::string* why) {
  *why = "not available on Windows";
  return false;
}

void LatencyHold::release() { fd_ = -1; }

}  // namespace host
