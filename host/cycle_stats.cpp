// Cycle statistics as text: the figures, and the latency below which 99 %
// of the wake-ups fell, read off the latency histogram.
#include "host/cycle_stats.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "include/plcapp.h"

namespace host {
namespace {

std::string micros(int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f us", static_cast<double>(ns) / 1000.0);
  return text;
}

}  // namespace

// The struct is zeroed before the export fills it in. A null get_ gives nullopt, which lines()
// turns into no lines and cycle_stats_json() into "available": false.
std::optional<PLC_CYCLE_STATS> CycleStats::read() const {
  if (get_ == nullptr) return std::nullopt;
  PLC_CYCLE_STATS s{};
  get_(&s);
  return s;
}

std::vector<std::string> CycleStats::lines() const {
  const std::optional<PLC_CYCLE_STATS> s = read();
  return s ? lines_of(*s) : std::vector<std::string>{};
}

std::vector<std::string> CycleStats::lines_of(const PLC_CYCLE_STATS& s) {
  if (s.cycles == 0) return {};
  // The upper end of the bucket where 99 % of the cycles are reached.
  const uint64_t wanted = s.cycles - s.cycles / 100;
  // Adds up the buckets from the lowest until the running count covers 99 % of the cycles: of 250
  // cycles, 250 - 2 = 248 are wanted. The division rounds down, so with fewer than 100 cycles
  // every one must be covered.
  uint64_t seen = 0;
  std::string p99 = "above " + micros(PLC_CycleHistogramFloorNs(PLC_CYCLE_HISTOGRAM_BUCKETS - 1));
  for (uint32_t i = 0; i < PLC_CYCLE_HISTOGRAM_BUCKETS; ++i) {
    seen += s.latency_histogram[i];
    if (seen >= wanted) {
      // The last bucket has no upper end, so when the count is reached only there, the "above"
      // text set before the loop stays.
      if (i + 1 < PLC_CYCLE_HISTOGRAM_BUCKETS) p99 = "under " + micros(PLC_CycleHistogramFloorNs(i + 1));
      break;
    }
  }
  return {
      "cycles " + std::to_string(s.cycles) + ", lost ticks " + std::to_string(s.lost_ticks) +
          "; wake-up latency min " + micros(s.latency_min_ns) + ", mean " +
          micros(s.latency_mean_ns) + ", max " + micros(s.latency_max_ns) + ", 99 % " + p99,
      "execution min " + micros(s.exec_min_ns) + ", mean " + micros(s.exec_mean_ns) + ", max " +
          micros(s.exec_max_ns),
  };
}

nlohmann::ordered_json cycle_stats_json(const std::optional<PLC_CYCLE_STATS>& stats) {
  using json = nlohmann::ordered_json;
  if (!stats) return json{{"available", false}};
  const PLC_CYCLE_STATS& c = *stats;
  // Null stands for both cases without a bound: no cycle yet, where latency_percentile_ns()
  // returns a 0 that would read as a measurement, and INT64_MAX.
  auto under = [&c](unsigned percent) {
    const int64_t ns = latency_percentile_ns(c, percent);
    return c.cycles == 0 || ns == INT64_MAX ? json(nullptr) : json(ns);
  };
  json histogram = json::array();
  for (uint32_t i = 0; i < PLC_CYCLE_HISTOGRAM_BUCKETS; ++i) {
    if (c.latency_histogram[i] == 0) continue;
    const bool last = i + 1 == PLC_CYCLE_HISTOGRAM_BUCKETS;
    histogram.push_back({{"from_ns", PLC_CycleHistogramFloorNs(i)},
                         {"to_ns", last ? json(nullptr) : json(PLC_CycleHistogramFloorNs(i + 1))},
                         {"cycles", c.latency_histogram[i]}});
  }
  return json{{"available", true},
              {"cycles", c.cycles},
              {"lost_ticks", c.lost_ticks},
              {"latency_ns", {{"min", c.latency_min_ns}, {"mean", c.latency_mean_ns}, {"max", c.latency_max_ns},
                              {"p50_under", under(50)}, {"p99_under", under(99)}}},
              {"exec_ns", {{"min", c.exec_min_ns}, {"mean", c.exec_mean_ns}, {"max", c.exec_max_ns}}},
              {"histogram", std::move(histogram)}};
}

// The first call fixes the start of the span and later ones move only its end, so the rate is an
// average over the whole run, not a recent one.
void RateClock::observe(uint32_t tick, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!seen_) {
    seen_ = true;
    first_tick_ = tick;
    first_at_ = now;
  }
  last_tick_ = tick;
  last_at_ = now;
}

std::optional<double> RateClock::cycles_per_second() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // For example, from tick 0xFFFFFFFE to tick 8 is 10 cycles, just enough for kMinimumCycles.
  const uint32_t cycles = last_tick_ - first_tick_;  // wraps as the tick does
  if (!seen_ || last_at_ - first_at_ < kMinimumSpan || cycles < kMinimumCycles) return std::nullopt;
  return cycles / std::chrono::duration<double>(last_at_ - first_at_).count();
}

int64_t latency_percentile_ns(const PLC_CYCLE_STATS& s, unsigned percent) {
  if (s.cycles == 0) return 0;
  // The cap at 100 keeps the unsigned subtraction from wrapping. The share that may lie above is
  // rounded down: 5 cycles at 50 percent give 5 - 2 = 3 wanted.
  const uint64_t wanted = s.cycles - s.cycles * (100 - std::min(percent, 100u)) / 100;
  uint64_t seen = 0;
  for (uint32_t i = 0; i < PLC_CYCLE_HISTOGRAM_BUCKETS; ++i) {
    seen += s.latency_histogram[i];
    if (seen >= wanted) return PLC_CycleHistogramFloorNs(i + 1);
  }
  return INT64_MAX;
}

}  // namespace host
