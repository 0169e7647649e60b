// The library's cycle statistics (wake-up latency, execution time, lost
// ticks), read through its export when it has one, as text for the live
// view and the closing summary.
#pragma once

#include <string>
#include <vector>

namespace host {

class Library;

class CycleStats {
 public:
  explicit CycleStats(const Library& library);
  bool available() const { return get_ != nullptr; }
  // Empty when the library has no statistics or has measured no cycle yet.
  std::vector<std::string> lines() const;

 private:
  void* get_;  // PLC_GetCycleStats
};

}  // namespace host
