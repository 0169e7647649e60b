// The cycle cost of the standard function blocks in compiled code: one
// config_run of a program with 100 TON and 100 CTU instances (written out by
// bench/CMakeLists.txt), each called once a cycle, the PLC clock advanced
// by one 1 ms tick each time as the cycle driver does. The timers run
// through all their phases (each restarts when its Q has fed a counter).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "library/standard_blocks.h"
#include "runtime/application.h"
#include "bench_blocks_app.h"

namespace {

void BM_Cycle100Ton100Ctu(benchmark::State& state) {
  plc::application().config_init();
  std::uint32_t tick = 0;
  for (auto _ : state) {
    ++tick;
    plc::set_plc_time(IEC_TIME{tick} * 1000000);
    plc::application().config_run(tick);
  }
  benchmark::DoNotOptimize(RES__BLOCKS0.C100.CV.value);
  state.counters["blocks"] = 200;
  state.counters["ns_per_block"] = benchmark::Counter(
      200.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Cycle100Ton100Ctu);

// One TON body alone, timing, for scale.
void BM_OneTonBody(benchmark::State& state) {
  TON t{};
  TON_init__(&t, 0);
  t.IN.value = 1;
  t.PT.value = INT64_MAX;
  std::int64_t now = 0;
  for (auto _ : state) {
    plc::set_plc_time(++now);
    TON_body__(&t);
  }
  benchmark::DoNotOptimize(t.ET.value);
}
BENCHMARK(BM_OneTonBody);

}  // namespace

BENCHMARK_MAIN();
