// Windows backend of the system requests: the time-critical priority needs
// no privilege, and there is no latency file to hold.
#include <windows.h>

#include "host/system.h"

namespace host {

std::string realtime_refusal(int) { return {}; }

std::string cpu_refusal(int cpu) {
  if (cpu < 0) return {};
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return {};  // the library will try
  constexpr int kBits = static_cast<int>(sizeof(DWORD_PTR) * 8);
  if (cpu < kBits && (process >> cpu & 1) != 0) return {};
  auto listed = [](DWORD_PTR mask) {
    std::vector<int> cpus;
    for (int bit = 0; bit < kBits; ++bit) {
      if ((mask >> bit & 1) != 0) cpus.push_back(bit);
    }
    return (cpus.size() == 1 ? "CPU " : "CPUs ") + cpu_ranges(cpus);
  };
  const std::string name = "CPU " + std::to_string(cpu);
  if (cpu >= kBits || (system >> cpu & 1) == 0) {
    return name + " does not exist (this machine has " + listed(system) + ")";
  }
  return name + " is not one this process may use (it may use " + listed(process) + ")";
}

std::optional<ThreadSettings> thread_settings(const std::string&) { return std::nullopt; }

bool LatencyHold::hold(const std::string&, std::string* why) {
  *why = "not available on Windows";
  return false;
}

void LatencyHold::release() { fd_ = -1; }

}  // namespace host
