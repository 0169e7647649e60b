// The Python exchange's round trip: a PYTHON_EVAL block queues a request,
// a host thread in PythonIterator takes it and answers, the block collects
// the answer. Measured in cycles and in microseconds with the real cycle
// thread at a 1 ms tick, and as pure cost with cycles run back to back.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "library/cells.h"
#include "include/plcapp.h"
#include "platform/platform.h"
#include "runtime/cycle_hooks.h"

namespace {

using Clock = std::chrono::steady_clock;

PYTHON_EVAL block;

void set_source(const char* text) {
  std::memset(&block.SOURCE.value, 0, sizeof block.SOURCE.value);
  block.SOURCE.value.len = static_cast<int8_t>(std::strlen(text));
  std::memcpy(block.SOURCE.value.body, text, std::strlen(text));
}

// A host thread answering every text with "42" until the bridge closes.
std::thread start_host() {
  return std::thread([] {
    const char* text = PythonIterator(nullptr, nullptr);
    while (text != nullptr) text = PythonIterator("42", nullptr);
  });
}

// ---- At a 1 ms tick, on the real cycle thread ---------------------------------

// Written by the cycle thread, read by the benchmark thread.
std::atomic<long> round_trips{0};
std::atomic<long> cycles_total{0};
std::atomic<long long> nanoseconds_total{0};
uint32_t raised_tick;
Clock::time_point raised_at;

// RES0 as usual, then the block: TRIGGER raised once the block has seen it
// FALSE, the round trip ended in the execution that collects the answer,
// TRIGGER dropped again.
void run_with_block(uint32_t tick) {
  config_run__(tick);
  if (plc::read(block.TRIGGER) == 0 && plc::read(block.TRIGGER_PREV) == 0) {
    plc::write(block.TRIGGER, 1);
    raised_tick = tick;
    raised_at = Clock::now();
  }
  PYTHON_EVAL_body__(&block);
  if (plc::read(block.TRIGGER) != 0 && plc::read(block.DONE) != 0) {
    cycles_total.fetch_add(static_cast<long>(tick - raised_tick), std::memory_order_relaxed);
    nanoseconds_total.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - raised_at).count(),
                                std::memory_order_relaxed);
    round_trips.fetch_add(1, std::memory_order_release);
    plc::write(block.TRIGGER, 0);
  }
}

void BM_RoundTripAt1msTick(benchmark::State& state) {
  plc::CycleHooks saved = plc::cycle_hooks();
  plc::cycle_hooks().config_run = run_with_block;
  PYTHON_EVAL_init__(&block, 0);
  set_source("6*7");
  round_trips = 0;
  cycles_total = 0;
  nanoseconds_total = 0;
  const uint64_t saved_ticktime = common_ticktime__;
  common_ticktime__ = 1000000;
  startPLC(0, nullptr);
  std::thread host = start_host();
  long seen = 0;
  long long ns_seen = 0;
  for (auto _ : state) {
    while (round_trips.load(std::memory_order_acquire) == seen) std::this_thread::sleep_for(std::chrono::microseconds(50));
    seen = round_trips.load(std::memory_order_acquire);
    const long long ns = nanoseconds_total.load(std::memory_order_relaxed);
    state.SetIterationTime(static_cast<double>(ns - ns_seen) * 1e-9);
    ns_seen = ns;
  }
  stopPLC();
  host.join();
  common_ticktime__ = saved_ticktime;
  plc::cycle_hooks() = saved;
  const double n = static_cast<double>(round_trips.load());
  state.counters["cycles_per_round_trip"] = static_cast<double>(cycles_total.load()) / n;
  state.counters["us_per_round_trip"] = static_cast<double>(nanoseconds_total.load()) / n / 1000.0;
}
BENCHMARK(BM_RoundTripAt1msTick)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

// ---- Back to back: the exchange's own cost --------------------------------------

// Cycles run on this thread as fast as the host answers: queue, wait for the
// answer, collect. What remains is the cost of the exchange itself, the
// host thread's wake-up included.
void cycle_on_this_thread() {
  __retrieve_py_ext();
  PYTHON_EVAL_body__(&block);
  __publish_py_ext();
}

void BM_RoundTripBackToBack(benchmark::State& state) {
  python_sem = plat::semaphore_create(1, 1);
  python_wait_sem = plat::semaphore_create(0, 1);
  __init_py_ext(0, nullptr);
  PYTHON_EVAL_init__(&block, 0);
  set_source("6*7");
  std::thread host = start_host();
  for (auto _ : state) {
    // A cycle that finds the lock with the host does not touch the
    // exchange, so each step is repeated until it has happened.
    plc::write(block.TRIGGER, 1);
    do cycle_on_this_thread();  // queued, host woken
    while (plc::load(block.PHASE.value) == 0);
    while (plc::load(block.PHASE.value) != 3) {
    }
    do cycle_on_this_thread();  // collected
    while (plc::load(block.DONE.value) == 0);
    plc::write(block.TRIGGER, 0);
    cycle_on_this_thread();  // DONE dropped, TRIGGER_PREV FALSE
  }
  __cleanup_py_ext();
  host.join();
  plat::close(python_sem);
  plat::close(python_wait_sem);
  python_sem = python_wait_sem = nullptr;
}
BENCHMARK(BM_RoundTripBackToBack)->Unit(benchmark::kMicrosecond);

// A block's step in a cycle that holds the lock, with nothing to do.
void BM_IdleBlockStep(benchmark::State& state) {
  python_sem = plat::semaphore_create(1, 1);
  python_wait_sem = plat::semaphore_create(0, 1);
  __init_py_ext(0, nullptr);
  PYTHON_EVAL_init__(&block, 0);
  __retrieve_py_ext();
  for (auto _ : state) {
    PYTHON_EVAL_body__(&block);
    benchmark::DoNotOptimize(block.DONE.value);
  }
  __publish_py_ext();
  plat::close(python_sem);
  plat::close(python_wait_sem);
  python_sem = python_wait_sem = nullptr;
}
BENCHMARK(BM_IdleBlockStep);

}  // namespace

BENCHMARK_MAIN();
