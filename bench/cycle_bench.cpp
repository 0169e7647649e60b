// Cost of one PLC cycle on the cycle thread's path, and proof that it
// allocates nothing: operator new is counted while the cycles run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "application/plcapp/plcapp_app.h"
#include "platform/platform.h"
#include "runtime/cycle_stats.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The whole cycle: time stamp, tick, hooks, both programs.
void BM_Cycle(benchmark::State& state) {
  config_init__();
  const long before = allocations.load();
  for (auto _ : state) PLC_timer_notify();
  state.counters["allocations_per_cycle"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before) /
                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Cycle);

// What measuring adds to each timed cycle: two monotonic clock readings and
// the statistics record, allocation-free as well.
void BM_CycleMeasurement(benchmark::State& state) {
  plc::cycle_stats_clear();
  plc::cycle_schedule_armed(plat::monotonic_ns(), 0, 1000000);
  const long before = allocations.load();
  for (auto _ : state) {
    const std::int64_t woke = plat::monotonic_ns();
    plc::cycle_stats_record(woke, plat::monotonic_ns());
  }
  state.counters["allocations_per_cycle"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before) /
                         static_cast<double>(state.iterations()));
  plc::cycle_schedule_unknown();
}
BENCHMARK(BM_CycleMeasurement);

// The application alone: RES0 with INSTANCE0 and INSTANCE1.
void BM_ConfigRun(benchmark::State& state) {
  config_init__();
  uint32_t tick = 0;
  for (auto _ : state) config_run__(++tick);
  benchmark::DoNotOptimize(CONFIG0__OUT14.value);
}
BENCHMARK(BM_ConfigRun);

}  // namespace

BENCHMARK_MAIN();
