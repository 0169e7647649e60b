// The PLC's clock (runtime/plc_clock.h): what the cycle driver, a host or a
// test publishes, and how a cycle's monotonic reading becomes PLC time.
#include "runtime/plc_clock.h"

#include <atomic>

namespace plc {

namespace {

// Written by the cycle thread (or a host or test driving cycles), read by
// the blocks on the same thread; relaxed atomics keep a host that publishes
// from another thread free of a data race.
std::atomic<std::int64_t> published_time{0};
std::atomic<std::int64_t> run_origin{0};
std::atomic<bool> run_started{false};

}  // namespace

IEC_TIME plc_time() { return published_time.load(std::memory_order_relaxed); }

void set_plc_time(IEC_TIME now) { published_time.store(now, std::memory_order_relaxed); }

void restart_plc_clock() {
  run_started.store(false, std::memory_order_relaxed);
  published_time.store(0, std::memory_order_relaxed);
}

void plc_clock_cycle(std::int64_t monotonic_ns, std::uint64_t tick_ns) {
  if (!run_started.load(std::memory_order_relaxed)) {
    run_origin.store(monotonic_ns, std::memory_order_relaxed);
    run_started.store(true, std::memory_order_relaxed);
  }
  std::int64_t since = monotonic_ns - run_origin.load(std::memory_order_relaxed);
  if (since < 0) since = 0;
  if (tick_ns > 0 && tick_ns <= static_cast<std::uint64_t>(INT64_MAX / 2)) {
    const auto tick = static_cast<std::int64_t>(tick_ns);
    since = (since / tick) * tick + ((since % tick) * 2 >= tick ? tick : 0);
  }
  if (since > plc_time()) set_plc_time(since);
}

}  // namespace plc
