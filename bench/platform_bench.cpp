// Semaphore costs on the cycle thread's path: a try-wait plus release on an
// uncontended semaphore, and a release while a host thread sits in an
// unlimited wait on it (the debug hand-over: the cycle releases, the host
// takes each count in WaitDebugData).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// TryEnterDebugSection followed by LeaveDebugSection.
void SemaphoreTryWaitRelease(benchmark::State& state) {
  const plat::Handle sem = plat::semaphore_create(1, 1);
  if (!sem) {
    state.SkipWithError("semaphore_create failed");
    return;
  }
  for (auto _ : state) {
    if (plat::wait(sem, 0) != plat::kWaitObject0 || plat::semaphore_release(sem) == 0) {
      state.SkipWithError("try-wait or release failed");
      break;
    }
  }
  plat::close(sem);
}
BENCHMARK(SemaphoreTryWaitRelease);

// A try-wait on an empty semaphore: TryLockPython while the host holds it.
void SemaphoreTryWaitEmpty(benchmark::State& state) {
  const plat::Handle sem = plat::semaphore_create(0, 1);
  if (!sem) {
    state.SkipWithError("semaphore_create failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(plat::wait(sem, 0));
  plat::close(sem);
}
BENCHMARK(SemaphoreTryWaitEmpty);

// A host thread that takes every count of `sem` with unlimited waits until
// the semaphore is closed.
struct Host {
  plat::Handle sem;
  std::atomic<bool> about_to_wait{false};
  std::thread thread;

  explicit Host(plat::Handle s) : sem(s) {
    thread = std::thread([this] {
      for (;;) {
        about_to_wait.store(true);
        if (plat::wait(sem, plat::kInfinite) != plat::kWaitObject0) return;
      }
    });
  }
  ~Host() {
    plat::close(sem);  // fails the host's wait
    thread.join();
  }
};

// Each release is made once the host has had time to fall asleep in its
// wait, so every timed release has to wake it. Only the release is timed;
// the iteration count is fixed because the untimed settling dominates.
void SemaphoreReleaseToSleepingHost(benchmark::State& state) {
  const plat::Handle sem = plat::semaphore_create(0, 1);
  if (!sem) {
    state.SkipWithError("semaphore_create failed");
    return;
  }
  Host host(sem);
  const auto settle = std::chrono::microseconds(state.range(0));
  for (auto _ : state) {
    while (!host.about_to_wait.exchange(false)) std::this_thread::yield();
    const auto asleep_by = Clock::now() + settle;
    while (Clock::now() < asleep_by) {
    }
    const auto start = Clock::now();
    const std::int32_t ok = plat::semaphore_release(sem);
    const auto end = Clock::now();
    if (ok == 0) {
      state.SkipWithError("release failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
BENCHMARK(SemaphoreReleaseToSleepingHost)->Arg(100)->ArgName("settle_us")->UseManualTime()->Iterations(20000);

// Releases back to back while the host keeps waiting: what a cycle pays
// when the host keeps up or not. Releases refused because the count is
// still there (maximum 1) are part of the pattern and counted.
void SemaphoreReleaseWhileHostWaits(benchmark::State& state) {
  const plat::Handle sem = plat::semaphore_create(0, 1);
  if (!sem) {
    state.SkipWithError("semaphore_create failed");
    return;
  }
  std::int64_t accepted = 0;
  {
    Host host(sem);
    for (auto _ : state) accepted += plat::semaphore_release(sem) != 0;
  }
  state.counters["accepted"] =
      benchmark::Counter(static_cast<double>(accepted) / static_cast<double>(state.iterations()));
}
BENCHMARK(SemaphoreReleaseWhileHostWaits);

}  // namespace

BENCHMARK_MAIN();
