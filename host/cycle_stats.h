// The library's cycle statistics (wake-up latency, execution time, lost
// ticks), read through its export when it has one, as text for the live
// view and the closing summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// The PLC's cycle rate as its tick counter advanced, timed by the host's
// clock as each new tick arrived: the first and the newest observation
// span the run. A timer that the tick alignment re-arms makes the cycles
// come at other than the tick's period, so only their count over the time
// says what the PLC ran. Any thread; observations come in tick order.
class RateClock {
 public:
  using Clock = std::chrono::steady_clock;
  // Shorter spans give the rate no better than the arrivals' jitter.
  static constexpr std::chrono::milliseconds kMinimumSpan{500};
  static constexpr uint32_t kMinimumCycles = 10;

  void observe(uint32_t tick, Clock::time_point now);
  // Cycles per second between the first and the newest observation; none
  // until they lie kMinimumSpan and kMinimumCycles apart.
  std::optional<double> cycles_per_second() const;

 private:
  mutable std::mutex mutex_;
  bool seen_ = false;
  uint32_t first_tick_ = 0, last_tick_ = 0;
  Clock::time_point first_at_{}, last_at_{};
};

// The cycle statistics as JSON: the one shape that the closing summary
// (--summary json) and the web monitor's /api/stats share.
//   {"available": false} without the library's statistics; otherwise
//   {"available": true, "cycles", "lost_ticks",
//    "latency_ns": {"min", "mean", "max", "p50_under", "p99_under"},
//    "exec_ns": {"min", "mean", "max"},
//    "histogram": [{"from_ns", "to_ns", "cycles"}]}
// p50_under and p99_under are the upper ends of the buckets in which half
// and 99 % of the wake-ups were reached (null before the first cycle or in
// the open-ended last bucket); the histogram lists the non-empty buckets
// of wake-up latency, lowest first, to_ns null for the open-ended last one.
nlohmann::ordered_json cycle_stats_json(const std::optional<PLC_CYCLE_STATS>& stats);

// The upper end of the histogram bucket in which `percent` of the cycles'
// wake-ups were reached, in ns: every one of them was below it. INT64_MAX
// when that is the open-ended last bucket; 0 before the first cycle.
int64_t latency_percentile_ns(const PLC_CYCLE_STATS& s, unsigned percent);

}  // namespace host
