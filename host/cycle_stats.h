// The library's cycle statistics (wake-up latency, execution time, lost
// ticks), read through its export when it has one, as text for the live
// view and the closing summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "include/plcapp.h"

namespace host {

class CycleStats {
 public:
  // `get` null: the library has no statistics.
  explicit CycleStats(decltype(&::PLC_GetCycleStats) get) : get_(get) {}
  // The figures now, when the library has them.
  std::optional<PLC_CYCLE_STATS> read() const;
  // Empty when the library has no statistics or has measured no cycle yet.
  std::vector<std::string> lines() const;
  static std::vector<std::string> lines_of(const PLC_CYCLE_STATS& s);

 private:
  decltype(&::PLC_GetCycleStats) get_;
};

// The upper end of the histogram bucket in which `percent` of the cycles'
// wake-ups were reached, in ns: every one of them was below it. INT64_MAX
// when that is the open-ended last bucket; 0 before the first cycle.
int64_t latency_percentile_ns(const PLC_CYCLE_STATS& s, unsigned percent);

}  // namespace host
