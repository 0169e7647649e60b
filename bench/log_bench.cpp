// Log ring costs: appending a 64-byte message from one and from four
// threads at once (all on one level, so they contend for its cursor word),
// fetching the newest and the 100th-newest record, and the longest single
// LogMessage of a real-time thread that shares its processor with a host
// thread logging in a loop and another one busy with other work.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "include/plcapp.h"

namespace {

const std::string kText(64, 'm');

void LogMessage64(benchmark::State& state) {
  if (state.thread_index() == 0) ResetLogCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(LogMessage(PLC_LOG_LEVEL_INFO, kText.data(), static_cast<uint32_t>(kText.size())));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kText.size()));
}
BENCHMARK(LogMessage64)->Threads(1)->Threads(4)->UseRealTime();

// Fills level 1 with 200 records of 64 bytes, then reads `back` from the newest.
void GetLogMessageBack(benchmark::State& state) {
  const auto back = static_cast<uint32_t>(state.range(0));
  ResetLogCount();
  for (int i = 0; i < 200; ++i) LogMessage(PLC_LOG_LEVEL_WARNING, kText.data(), static_cast<uint32_t>(kText.size()));
  const uint32_t index = GetLogCount(PLC_LOG_LEVEL_WARNING) - back;
  char buffer[128];
  uint32_t tick, sec, nsec;
  for (auto _ : state) {
    const uint32_t length = GetLogMessage(PLC_LOG_LEVEL_WARNING, index, buffer, sizeof buffer, &tick, &sec, &nsec);
    if (length != kText.size()) {
      state.SkipWithError("record not found");
      break;
    }
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(GetLogMessageBack)->Arg(1)->Arg(100)->ArgName("back");

// Pins the calling thread to processor 0 and, for priority > 0, runs it
// under SCHED_FIFO; false when the real-time policy is not allowed.
bool pin_to_cpu0(int priority) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  if (priority <= 0) return true;
  sched_param param{};
  param.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

// The cycle thread's view: it wakes every millisecond at SCHED_FIFO 80 and
// logs one message, on the processor where a SCHED_OTHER host thread logs
// without pause and a third thread spins. Whatever the host writer holds
// when the cycle preempts it, the cycle must not wait for the scheduler to
// give that writer its turn again. Reports the longest call and how many
// took over 100 us.
void LogMessageBesideHostWriter(benchmark::State& state) {
  ResetLogCount();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    pin_to_cpu0(0);
    while (!stop.load(std::memory_order_relaxed)) LogMessage(PLC_LOG_LEVEL_DEBUG, kText.data(), 64);
  });
  std::thread busy([&] {
    pin_to_cpu0(0);
    while (!stop.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(stop);
  });
  const bool realtime = pin_to_cpu0(80);
  std::vector<std::int64_t> took;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t0 = std::chrono::steady_clock::now();
    LogMessage(PLC_LOG_LEVEL_INFO, kText.data(), 64);
    const auto t1 = std::chrono::steady_clock::now();
    took.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
  }
  pin_to_cpu0(0);
  sched_param normal{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  stop = true;
  writer.join();
  busy.join();
  std::sort(took.begin(), took.end());
  state.counters["realtime"] = realtime ? 1 : 0;
  state.counters["max_us"] = took.empty() ? 0.0 : took.back() / 1000.0;
  state.counters["p99_us"] = took.empty() ? 0.0 : took[took.size() * 99 / 100] / 1000.0;
  state.counters["over_100us"] = static_cast<double>(
      took.end() - std::upper_bound(took.begin(), took.end(), std::int64_t{100000}));
}
BENCHMARK(LogMessageBesideHostWriter)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
