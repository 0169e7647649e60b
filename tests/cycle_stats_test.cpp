// Cycle statistics against a fake monotonic clock and a watched arming:
// which expiry each wake-up answers, its latency, the coalesced expiries,
// the histogram, reset, consistency of copies taken while the cycle writes;
// and the real-time priority option.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "library/cells.h"
#include "runtime/cycle_stats.h"
#include "tests/shipped_app_support.h"
#include "tests/test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMs = 1000000;

std::atomic<std::int64_t> fake_mono{0};
std::int64_t fake_monotonic() { return fake_mono.load(); }
std::int32_t accept_arming(plat::Handle, std::int64_t, std::int32_t) { return 1; }

PLC_CYCLE_STATS snapshot() {
  PLC_CYCLE_STATS s;
  PLC_GetCycleStats(&s);
  return s;
}

std::uint64_t histogram_total(const PLC_CYCLE_STATS& s) {
  std::uint64_t total = 0;
  for (std::uint64_t b : s.latency_histogram) total += b;
  return total;
}

class CycleStats : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_.table().monotonic_ns = fake_monotonic;
    sys_.table().timer_set = accept_arming;
    plc::cycle_stats_clear();
  }
  void TearDown() override {
    plc::cycle_schedule_unknown();
    plc::cycle_stats_clear();
  }
  // Arms as PLC_SetTimer does, with the fake clock at `at`.
  static void arm(std::int64_t at, std::uint64_t first_delay, std::uint64_t period) {
    fake_mono = at;
    PLC_SetTimer(first_delay, period);
  }
  plctest::SyscallsGuard sys_;
};

TEST(CycleHistogram, BucketsAreLogSpacedWithEightPerDoubling) {
  struct Case {
    std::int64_t latency_ns;
    std::uint32_t bucket;
  };
  const Case cases[] = {
      {INT64_MIN, 0}, {-1000, 0}, {0, 0},     {1023, 0},  {1024, 1},          {1151, 1},
      {1152, 2},      {1920, 8},  {2047, 8},  {2048, 9},  {1000000, 80},      {58720255, 126},
      {58720256, 127}, {INT64_MAX, 127},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plc::latency_bucket(c.latency_ns), c.bucket) << c.latency_ns;
  }
  // Every bucket starts where the header says and ends where the next starts.
  for (std::uint32_t i = 1; i < PLC_CYCLE_HISTOGRAM_BUCKETS; ++i) {
    const std::int64_t floor = PLC_CycleHistogramFloorNs(i);
    EXPECT_EQ(plc::latency_bucket(floor), i) << i;
    EXPECT_EQ(plc::latency_bucket(floor - 1), i - 1) << i;
    EXPECT_GT(floor, PLC_CycleHistogramFloorNs(i - 1));
  }
}

// One arming, then wake-ups on time, late, after a cycle that ran over two
// expiries, and early (as a coarse kernel timer may): each against the
// expiry after the last one consumed.
TEST_F(CycleStats, EachWakeIsMeasuredAgainstTheExpiryItWasDueFor) {
  arm(1 * kMs, 1 * kMs, 1 * kMs);  // expiry n at (2 + n) ms
  struct Cycle {
    std::int64_t woke, ended;
    std::int64_t latency;
    std::uint64_t lost_total;
    std::uint32_t bucket;  // by hand: 9 << 10 <= 10000 < 10 << 10; 8 << 18 <= 2200000 < 9 << 18
  };
  const Cycle cycles[] = {
      {2 * kMs + 500, 2 * kMs + 20500, 500, 0, 0},              // expiry 0
      {3 * kMs + 10000, 3 * kMs + 15000, 10000, 0, 26},         // expiry 1
      {6 * kMs + 200000, 6 * kMs + 900000, 2200000, 2, 89},     // due for 2; 3 and 4 coalesced
      {7 * kMs + 100, 7 * kMs + 1100, 100, 2, 0},               // expiry 5
      {8 * kMs - 1000, 8 * kMs, -1000, 2, 0},                   // expiry 6, early
      {9 * kMs, 9 * kMs + 3000, 0, 2, 0},                       // expiry 7
  };
  std::int64_t latency_sum = 0, exec_sum = 0;
  std::uint64_t n = 0;
  std::uint64_t expected_histogram[PLC_CYCLE_HISTOGRAM_BUCKETS] = {};
  for (const Cycle& c : cycles) {
    plc::cycle_stats_record(c.woke, c.ended);
    ++n;
    latency_sum += c.latency;
    exec_sum += c.ended - c.woke;
    ++expected_histogram[c.bucket];
    const PLC_CYCLE_STATS s = snapshot();
    SCOPED_TRACE(testing::Message() << "cycle " << n);
    EXPECT_EQ(s.cycles, n);
    EXPECT_EQ(s.lost_ticks, c.lost_total);
    EXPECT_EQ(s.latency_mean_ns, latency_sum / static_cast<std::int64_t>(n));
    EXPECT_EQ(s.exec_mean_ns, exec_sum / static_cast<std::int64_t>(n));
  }
  const PLC_CYCLE_STATS s = snapshot();
  EXPECT_EQ(s.latency_min_ns, -1000);
  EXPECT_EQ(s.latency_max_ns, 2200000);
  EXPECT_EQ(s.exec_min_ns, 1000);
  EXPECT_EQ(s.exec_max_ns, 700000);
  for (std::uint32_t i = 0; i < PLC_CYCLE_HISTOGRAM_BUCKETS; ++i) {
    EXPECT_EQ(s.latency_histogram[i], expected_histogram[i]) << "bucket " << i;
  }
  EXPECT_EQ(s.latency_histogram[0], 4u) << "500, 100, -1000 and 0 ns";
}

// The arming's rounding is the platform's: due time in whole 100 ns, period
// in whole milliseconds.
TEST_F(CycleStats, ScheduleUsesTheRoundedArming) {
  arm(0, 1999999, 2500000);  // first expiry at 1,999,900 ns, then every 2 ms
  plc::cycle_stats_record(1999900, 2000000);
  plc::cycle_stats_record(3999900 + 7, 4000000);
  const PLC_CYCLE_STATS s = snapshot();
  EXPECT_EQ(s.cycles, 2u);
  EXPECT_EQ(s.latency_min_ns, 0);
  EXPECT_EQ(s.latency_max_ns, 7);
  EXPECT_EQ(s.lost_ticks, 0u);
}

// A re-arm (tick alignment) starts counting from its own first expiry; a
// wake-up well before that is the expiry the old arming still owed.
TEST_F(CycleStats, ReArmingStartsANewScheduleAndKeepsAnOwedExpiryOnTheOld) {
  arm(0, 10 * kMs, 10 * kMs);                   // old: 10, 20, 30 ms
  plc::cycle_stats_record(10 * kMs + 100, 10 * kMs + 200);
  arm(20 * kMs + 50, 15 * kMs, 10 * kMs);       // new: 35.00005, 45.00005 ms
  plc::cycle_stats_record(20 * kMs + 400, 20 * kMs + 500);  // owed by the old: expiry at 20 ms
  plc::cycle_stats_record(35 * kMs + 50 + 900, 35 * kMs + 2000);
  plc::cycle_stats_record(45 * kMs + 50 + 300, 45 * kMs + 2000);
  const PLC_CYCLE_STATS s = snapshot();
  EXPECT_EQ(s.cycles, 4u);
  EXPECT_EQ(s.latency_min_ns, 100);
  EXPECT_EQ(s.latency_max_ns, 900);
  EXPECT_EQ(s.latency_mean_ns, (100 + 400 + 900 + 300) / 4);
  EXPECT_EQ(s.lost_ticks, 0u);

  // Woken long after the new first expiry: everything since it was lost.
  arm(100 * kMs, 1 * kMs, 1 * kMs);             // 101, 102, ... ms
  plc::cycle_stats_record(105 * kMs + 10, 105 * kMs + 20);
  const PLC_CYCLE_STATS t = snapshot();
  EXPECT_EQ(t.cycles, 5u);
  EXPECT_EQ(t.lost_ticks, 4u);
  EXPECT_EQ(t.latency_max_ns, 4 * kMs + 10);
}

// Cycles on an arming that failed, or after stopPLC gave up the schedule,
// are not measured; the figures then stay as they were.
TEST_F(CycleStats, CyclesWithoutAKnownScheduleAreNotMeasured) {
  sys_.table().timer_set = [](plat::Handle, std::int64_t, std::int32_t) -> std::int32_t {
    plat::set_last_error(87);
    return 0;
  };
  plc::cycle_schedule_unknown();
  plctest::capture_output();
  arm(0, 1 * kMs, 1 * kMs);
  EXPECT_EQ(plctest::captured_output(), "SetWaitableTimer failed (87)\n");
  plc::cycle_stats_record(1 * kMs, 2 * kMs);
  EXPECT_EQ(snapshot().cycles, 0u) << "a failed arming gives no schedule";

  sys_.table().timer_set = accept_arming;
  arm(0, 1 * kMs, 1 * kMs);
  plc::cycle_stats_record(1 * kMs + 5, 1 * kMs + 10);
  plc::cycle_schedule_unknown();
  plc::cycle_stats_record(1 * kMs + 50, 1 * kMs + 60);
  const PLC_CYCLE_STATS s = snapshot();
  EXPECT_EQ(s.cycles, 1u);
  EXPECT_EQ(s.latency_max_ns, 5);
}

TEST_F(CycleStats, ResetReadsAsZeroAtOnceAndTheNextCycleCountsAlone) {
  arm(0, 1 * kMs, 1 * kMs);
  plc::cycle_stats_record(1 * kMs + 3000, 1 * kMs + 4000);
  plc::cycle_stats_record(2 * kMs + 3000, 2 * kMs + 4000);
  ASSERT_EQ(snapshot().cycles, 2u);

  PLC_ResetCycleStats();
  const PLC_CYCLE_STATS zero = snapshot();
  EXPECT_EQ(zero.cycles, 0u);
  EXPECT_EQ(zero.latency_max_ns, 0);
  EXPECT_EQ(histogram_total(zero), 0u);

  plc::cycle_stats_record(3 * kMs + 70, 3 * kMs + 100);
  const PLC_CYCLE_STATS s = snapshot();
  EXPECT_EQ(s.cycles, 1u);
  EXPECT_EQ(s.latency_min_ns, 70);
  EXPECT_EQ(s.latency_max_ns, 70);
  EXPECT_EQ(s.exec_max_ns, 30);
  EXPECT_EQ(histogram_total(s), 1u);
  PLC_GetCycleStats(nullptr);  // ignored
}

// The cycle thread records while host threads copy and reset: every copy
// is one consistent state. Each cycle wakes 1.5 us after the second of two
// expiries (one lost) and runs 5 us, so any consistent copy has lost ticks
// equal to its cycles, min == mean == max, and all cycles in one bucket.
TEST_F(CycleStats, CopiesTakenWhileTheCycleWritesAreConsistent) {
  constexpr int kMinCycles = 20000;   // and on until the host has copied often enough
  constexpr int kMaxCycles = 2000000;
  constexpr int kCopies = 2000;
  constexpr std::int64_t kPeriod = 1 * kMs;
  constexpr std::int64_t kLatency = kPeriod + 1500;
  arm(0, kPeriod, kPeriod);  // expiry n at (n + 1) ms
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, copies{0};
  std::atomic<std::int64_t> last_woke{0};
  plctest::StartGate gate(3);

  std::thread cycle([&] {
    gate.arrive_and_wait();
    // A real cycle writes once a period; yielding between records leaves
    // the copies room to complete, as the period does.
    for (int k = 0; k < kMaxCycles && (k < kMinCycles || copies < kCopies); ++k) {
      const std::int64_t woke = kPeriod + (2 * std::int64_t{k} + 1) * kPeriod + 1500;
      plc::cycle_stats_record(woke, woke + 5000);
      last_woke = woke;
      std::this_thread::yield();
    }
    done = true;
  });
  std::thread resetter([&] {
    gate.arrive_and_wait();
    for (int i = 0; i < 200 && !done; ++i) {
      PLC_ResetCycleStats();
      std::this_thread::sleep_for(100us);
    }
  });
  gate.arrive_and_wait();
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done && std::chrono::steady_clock::now() < limit) {
    const PLC_CYCLE_STATS s = snapshot();
    ++copies;
    if (s.cycles == 0) {
      if (s.lost_ticks != 0 || histogram_total(s) != 0 || s.latency_max_ns != 0) ++torn;
      continue;
    }
    const bool consistent = s.lost_ticks == s.cycles && s.latency_min_ns == kLatency &&
                            s.latency_mean_ns == kLatency && s.latency_max_ns == kLatency &&
                            s.exec_mean_ns == 5000 && histogram_total(s) == s.cycles &&
                            s.latency_histogram[plc::latency_bucket(kLatency)] == s.cycles;
    if (!consistent) ++torn;
  }
  cycle.join();
  resetter.join();
  EXPECT_TRUE(done);
  EXPECT_GT(copies, 0);
  EXPECT_EQ(torn, 0) << "of " << copies << " copies";
  // One more cycle carries out a reset still pending; then it counts alone.
  const std::int64_t woke = last_woke + 2 * kPeriod;
  plc::cycle_stats_record(woke, woke + 5000);
  const PLC_CYCLE_STATS s = snapshot();
  EXPECT_EQ(s.lost_ticks, s.cycles);
  EXPECT_EQ(histogram_total(s), s.cycles);
}

// ---- Real-time priority ---------------------------------------------------------

std::atomic<int> realtime_calls{0};
std::atomic<std::int32_t> realtime_priority{-1};
std::atomic<std::uint32_t> realtime_result{0};
std::uint32_t watch_realtime(plat::Handle, std::int32_t priority) {
  ++realtime_calls;
  realtime_priority = priority;
  return realtime_result.load();
}

TEST(RealTimePriority, AcceptsZeroToNinetyNineOnly) {
  struct Case {
    std::int32_t priority;
    std::int32_t result;
    std::int32_t kept;
  };
  const Case cases[] = {{-1, 1, 0}, {0, 0, 0}, {1, 0, 1}, {99, 0, 99}, {100, 1, 99}, {INT32_MIN, 1, 99}};
  ASSERT_EQ(PLC_SetRealTimePriority(0), 0);
  for (const Case& c : cases) {
    EXPECT_EQ(PLC_SetRealTimePriority(c.priority), c.result) << c.priority;
    EXPECT_EQ(plc::requested_cycle_priority(), c.kept) << c.priority;
  }
  PLC_SetRealTimePriority(0);
}

class RealTimeStart : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_.table().thread_set_realtime = watch_realtime;
    realtime_calls = 0;
    realtime_priority = -1;
    saved_ticktime_ = common_ticktime__;
    common_ticktime__ = 1000000;
  }
  void TearDown() override {
    PLC_SetRealTimePriority(0);
    common_ticktime__ = saved_ticktime_;
    plctest::clear_application();
  }
  // Times `line` occurs in `text`.
  static int occurrences(const std::string& text, const std::string& line) {
    int n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
  // Starts, lets a few cycles run, stops; returns what startPLC printed.
  std::string run_briefly() {
    plctest::capture_output();
    const std::uint32_t first = plc::load(__tick);
    const std::int32_t started = startPLC(0, nullptr);
    std::string printed = plctest::captured_output();
    EXPECT_EQ(started, 0);
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (plc::load(__tick) - first < 3 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(plc::load(__tick) - first, 3u) << "cycles run";
    EXPECT_NE(stopPLC(), 0);
    return printed;
  }
  plctest::SyscallsGuard sys_;
  std::uint64_t saved_ticktime_ = 0;
};

TEST_F(RealTimeStart, NormalPriorityLeavesTheThreadAlone) {
  EXPECT_EQ(occurrences(run_briefly(), "real-time"), 0);
  EXPECT_EQ(realtime_calls, 0);
}

TEST_F(RealTimeStart, GrantedRequestIsAppliedToTheCycleThreadSilently) {
  realtime_result = 0;
  ASSERT_EQ(PLC_SetRealTimePriority(80), 0);
  EXPECT_EQ(occurrences(run_briefly(), "real-time"), 0);
  EXPECT_EQ(realtime_calls, 1);
  EXPECT_EQ(realtime_priority, 80);
}

TEST_F(RealTimeStart, RefusedRequestIsPrintedOnceAndThePlcRunsAnyway) {
  realtime_result = plat::kErrorAccessDenied;
  ASSERT_EQ(PLC_SetRealTimePriority(80), 0);
  const std::string printed = run_briefly();
  EXPECT_EQ(occurrences(printed, "startPLC real-time priority 80 refused, error: 5\n"), 1) << printed;
  EXPECT_EQ(occurrences(printed, "real-time"), 1) << printed;
  EXPECT_EQ(realtime_calls, 1);
}

TEST(CycleCpu, AcceptsMinusOneToTheHighestCpuOnly) {
  struct Case {
    std::int32_t cpu;
    std::int32_t result;
    std::int32_t kept;
  };
  const Case cases[] = {{-1, 0, -1},  {0, 0, 0},        {3, 0, 3},         {PLC_CYCLE_CPU_MAX, 0, PLC_CYCLE_CPU_MAX},
                        {-2, 1, PLC_CYCLE_CPU_MAX}, {PLC_CYCLE_CPU_MAX + 1, 1, PLC_CYCLE_CPU_MAX},
                        {INT32_MIN, 1, PLC_CYCLE_CPU_MAX}};
  ASSERT_EQ(PLC_SetCycleCpu(-1), 0);
  for (const Case& c : cases) {
    EXPECT_EQ(PLC_SetCycleCpu(c.cpu), c.result) << c.cpu;
    EXPECT_EQ(plc::requested_cycle_cpu(), c.kept) << c.cpu;
  }
  PLC_SetCycleCpu(-1);
}

// Who tuned which thread when: every call the cycle thread's tuning makes,
// and every thread's first wait on the cycle timer, in one sequence.
struct TuningTrace {
  std::atomic<int> sequence{0};
  std::atomic<int> realtime_at{-1}, cpu_at{-1}, first_timer_wait_at{-1};
  std::atomic<bool> realtime_on_self{false}, cpu_on_self{false};
  std::atomic<std::thread::id> realtime_thread{}, cpu_thread{}, first_timer_waiter{};
  std::atomic<std::int32_t> cpu{-2};
  std::atomic<std::uint32_t> cpu_result{0};
  plat::Syscalls saved{};
};
TuningTrace tuning;

std::uint32_t trace_realtime(plat::Handle thread, std::int32_t) {
  tuning.realtime_at = tuning.sequence++;
  tuning.realtime_on_self = thread == nullptr;
  tuning.realtime_thread = std::this_thread::get_id();
  return 0;
}
std::uint32_t trace_cpu(plat::Handle thread, std::int32_t cpu) {
  tuning.cpu_at = tuning.sequence++;
  tuning.cpu_on_self = thread == nullptr;
  tuning.cpu_thread = std::this_thread::get_id();
  tuning.cpu = cpu;
  return tuning.cpu_result.load();
}
std::uint32_t trace_wait(plat::Handle object, std::uint32_t timeout_ms) {
  if (object == plc::load(PLC_timer) && tuning.first_timer_wait_at < 0) {
    tuning.first_timer_waiter = std::this_thread::get_id();
    tuning.first_timer_wait_at = tuning.sequence++;
  }
  return tuning.saved.wait(object, timeout_ms);
}

class CycleThreadTuning : public RealTimeStart {
 protected:
  void SetUp() override {
    RealTimeStart::SetUp();
    tuning.saved = sys_.table();
    tuning.sequence = 0;
    tuning.realtime_at = tuning.cpu_at = tuning.first_timer_wait_at = -1;
    tuning.cpu = -2;
    tuning.cpu_result = 0;
    sys_.table().thread_set_realtime = trace_realtime;
    sys_.table().thread_set_cpu = trace_cpu;
    sys_.table().wait = trace_wait;
  }
  void TearDown() override {
    PLC_SetCycleCpu(-1);
    RealTimeStart::TearDown();
  }
};

// Each requested setting is made by the cycle thread on itself, before its
// first wait on the timer; one not requested is left alone.
TEST_F(CycleThreadTuning, CycleThreadTunesItselfBeforeItsFirstWait) {
  struct Case {
    std::int32_t priority;
    std::int32_t cpu;
  };
  for (const Case c : {Case{0, -1}, Case{80, -1}, Case{0, 1}, Case{80, 0}}) {
    SCOPED_TRACE(testing::Message() << "priority " << c.priority << ", cpu " << c.cpu);
    tuning.sequence = 0;
    tuning.realtime_at = tuning.cpu_at = tuning.first_timer_wait_at = -1;
    tuning.first_timer_waiter = std::thread::id{};
    ASSERT_EQ(PLC_SetRealTimePriority(c.priority), 0);
    ASSERT_EQ(PLC_SetCycleCpu(c.cpu), 0);
    EXPECT_EQ(occurrences(run_briefly(), "refused"), 0);

    const std::thread::id cycle_thread = tuning.first_timer_waiter.load();
    ASSERT_NE(cycle_thread, std::thread::id{}) << "the cycle thread waited on the timer";
    ASSERT_NE(cycle_thread, std::this_thread::get_id());
    if (c.priority == 0) {
      EXPECT_EQ(tuning.realtime_at, -1) << "normal priority is left alone";
    } else {
      ASSERT_GE(tuning.realtime_at, 0);
      EXPECT_TRUE(tuning.realtime_on_self);
      EXPECT_EQ(tuning.realtime_thread.load(), cycle_thread);
      EXPECT_LT(tuning.realtime_at, tuning.first_timer_wait_at);
    }
    if (c.cpu < 0) {
      EXPECT_EQ(tuning.cpu_at, -1) << "any CPU is left alone";
    } else {
      ASSERT_GE(tuning.cpu_at, 0);
      EXPECT_TRUE(tuning.cpu_on_self);
      EXPECT_EQ(tuning.cpu_thread.load(), cycle_thread);
      EXPECT_EQ(tuning.cpu, c.cpu);
      EXPECT_LT(tuning.cpu_at, tuning.first_timer_wait_at);
    }
  }
}

TEST_F(CycleThreadTuning, RefusedCpuIsPrintedOnceAndThePlcRunsAnyway) {
  tuning.cpu_result = plat::kErrorInvalidParameter;
  ASSERT_EQ(PLC_SetCycleCpu(7), 0);
  const std::string printed = run_briefly();
  EXPECT_EQ(occurrences(printed, "startPLC cycle CPU 7 refused, error: 87\n"), 1) << printed;
  EXPECT_EQ(occurrences(printed, "refused"), 1) << printed;
}

// The real library measures its own cycles: every measured cycle is in the
// histogram, the figures are ordered, and the final cycle is not counted.
TEST_F(RealTimeStart, RealCyclesAreMeasured) {
  const std::uint32_t first = plc::load(__tick);
  run_briefly();
  const std::uint32_t ran = plc::load(__tick) - first;
  const PLC_CYCLE_STATS s = snapshot();
  EXPECT_GE(s.cycles, 1u);
  EXPECT_LT(s.cycles, ran) << "the final cycle is never measured";
  EXPECT_EQ(histogram_total(s), s.cycles);
  EXPECT_LE(s.latency_min_ns, s.latency_mean_ns);
  EXPECT_LE(s.latency_mean_ns, s.latency_max_ns);
  EXPECT_GE(s.exec_min_ns, 0);
  EXPECT_LE(s.exec_min_ns, s.exec_mean_ns);
  EXPECT_LE(s.exec_mean_ns, s.exec_max_ns);
}

}  // namespace
