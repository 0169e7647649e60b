// Log ring costs: appending a 64-byte message from one and from four
// threads at once (all on one level, so they contend for its cursor word),
// and fetching the newest and the 100th-newest record.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "include/plcapp.h"

namespace {

const std::string kText(64, 'm');

void LogMessage64(benchmark::State& state) {
  if (state.thread_index() == 0) ResetLogCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(LogMessage(2, kText.data(), static_cast<uint32_t>(kText.size())));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kText.size()));
}
BENCHMARK(LogMessage64)->Threads(1)->Threads(4)->UseRealTime();

// Fills level 1 with 200 records of 64 bytes, then reads `back` from the newest.
void GetLogMessageBack(benchmark::State& state) {
  const auto back = static_cast<uint32_t>(state.range(0));
  ResetLogCount();
  for (int i = 0; i < 200; ++i) LogMessage(1, kText.data(), static_cast<uint32_t>(kText.size()));
  const uint32_t index = GetLogCount(1) - back;
  char buffer[128];
  uint32_t tick, sec, nsec;
  for (auto _ : state) {
    const uint32_t length = GetLogMessage(1, index, buffer, sizeof buffer, &tick, &sec, &nsec);
    if (length != kText.size()) {
      state.SkipWithError("record not found");
      break;
    }
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(GetLogMessageBack)->Arg(1)->Arg(100)->ArgName("back");

}  // namespace

BENCHMARK_MAIN();
