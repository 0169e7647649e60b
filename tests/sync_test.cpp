// Host synchronisation: debug section and switch, hand-over, Python lock and
// wake-up, compare-exchange.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "library/cells.h"
#include "common/relaxed.h"
#include "tests/test_support.h"

namespace {

// The four semaphores as startPLC creates them, closed again afterwards.
class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_debug_ = __DEBUG;
    saved_tick_ = __tick;
    debug_sem = plat::semaphore_create(1, 1);
    debug_wait_sem = plat::semaphore_create(0, 1);
    python_sem = plat::semaphore_create(1, 1);
    python_wait_sem = plat::semaphore_create(0, 1);
    ASSERT_TRUE(debug_sem && debug_wait_sem && python_sem && python_wait_sem);
  }
  void TearDown() override {
    for (PLC_HANDLE h : {debug_sem, debug_wait_sem, python_sem, python_wait_sem}) plat::close(h);
    __DEBUG = saved_debug_;
    __tick = saved_tick_;
  }
  // Whether a semaphore holds a count, without changing it.
  static bool signalled(PLC_HANDLE h) {
    if (plat::wait(h, 0) != plat::kWaitObject0) return false;
    plat::semaphore_release(h);
    return true;
  }
  uint8_t saved_debug_ = 0;
  uint32_t saved_tick_ = 0;
};

TEST_F(Sync, DebugSwitchAndSectionFollowTheHostsCalls) {
  struct Row {
    const char* action;
    void (*apply)();
    uint8_t debug_after;
    bool section_free;
    int32_t cycle_enters;
  } const rows[] = {
      {"none since load", [] {}, 0, true, 0},
      {"suspendDebug(0)", [] { EXPECT_EQ(suspendDebug(0), 0); }, 1, false, 0},
      {"resumeDebug", [] { EXPECT_NE(resumeDebug(), 0); }, 1, true, 1},
      {"suspendDebug(1)", [] { EXPECT_EQ(suspendDebug(1), 0); }, 0, true, 0},
  };
  __DEBUG = 0;
  for (const Row& r : rows) {
    r.apply();
    EXPECT_EQ(__DEBUG, r.debug_after) << r.action;
    EXPECT_EQ(TryEnterDebugSection(), r.cycle_enters) << r.action;
    if (r.cycle_enters == 1) {
      EXPECT_NE(LeaveDebugSection(), 0) << "the cycle leaves again";
    }
    EXPECT_EQ(signalled(debug_sem), r.section_free) << r.action;
  }
}

TEST_F(Sync, ResumeOnAFreeSectionFailsButEnablesDebugging) {
  __DEBUG = 0;
  EXPECT_EQ(resumeDebug(), 0) << "count already at its maximum";
  EXPECT_EQ(__DEBUG, 1);
  EXPECT_TRUE(signalled(debug_sem));
}

TEST_F(Sync, SuspendWaitsForACycleInsideTheSection) {
  __DEBUG = 1;
  ASSERT_EQ(TryEnterDebugSection(), 1);  // the cycle is inside
  std::atomic<bool> suspended{false};
  std::thread host([&] {
    suspendDebug(0);
    suspended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(suspended) << "the host waits for the cycle";
  LeaveDebugSection();
  host.join();
  EXPECT_TRUE(suspended);
  EXPECT_EQ(TryEnterDebugSection(), 0) << "now the host holds it";
  EXPECT_NE(resumeDebug(), 0);
}

TEST_F(Sync, HandOversCoalesceAndReportTheNewestTick) {
  __tick = 10;
  EXPECT_NE(InitiateDebugTransfer(), 0);
  __tick = 11;
  EXPECT_EQ(InitiateDebugTransfer(), 0) << "one hand-over is already pending";
  uint32_t tick = 0;
  EXPECT_EQ(WaitDebugData(&tick), 0);
  EXPECT_EQ(tick, 11u);
  EXPECT_FALSE(signalled(debug_wait_sem)) << "a further wait would block";

  // A blocked host thread is let go by the next hand-over.
  std::thread host([&] { EXPECT_EQ(WaitDebugData(&tick), 0); });
  __tick = 12;
  while (InitiateDebugTransfer() == 0) std::this_thread::yield();
  host.join();
  EXPECT_EQ(tick, 12u);
}

TEST_F(Sync, FailedHandOverWaitStillStoresTheTick) {
  __tick = 77;
  InitiateDebugTransfer();
  uint32_t tick = 0;
  ASSERT_EQ(WaitDebugData(&tick), 0);
  plat::close(debug_wait_sem);
  tick = 0;
  EXPECT_EQ(WaitDebugData(&tick), 1);
  EXPECT_EQ(tick, 77u);
  debug_wait_sem = plat::semaphore_create(0, 1);
}

TEST_F(Sync, PythonLockAndWakeUp) {
  EXPECT_EQ(TryLockPython(), 1);
  EXPECT_EQ(TryLockPython(), 0) << "held";
  EXPECT_NE(UnLockPython(), 0);
  EXPECT_EQ(UnLockPython(), 0) << "already free";
  EXPECT_EQ(LockPython(), 0);
  EXPECT_EQ(TryLockPython(), 0);
  EXPECT_NE(UnLockPython(), 0);

  EXPECT_NE(UnBlockPythonCommands(), 0);
  EXPECT_EQ(UnBlockPythonCommands(), 0) << "a second wake-up before the wait is lost";
  EXPECT_EQ(WaitPythonCommands(), 0);
  EXPECT_FALSE(signalled(python_wait_sem));
}

TEST(CompareExchange, ThirtyTwoBitComparedBeforeExchange) {
  struct Row {
    int32_t before, compared, exchange, result, after;
  } const rows[] = {
      {0, 0, 1, 0, 1},
      {1, 0, 1, 1, 1},
      {1, 1, 0, 1, 0},
      {-5, -5, 7, -5, 7},
  };
  for (const Row& r : rows) {
    int32_t target = r.before;
    EXPECT_EQ(AtomicCompareExchange(&target, r.compared, r.exchange), r.result);
    EXPECT_EQ(target, r.after);
  }
}

TEST(CompareExchange, SixtyFourBitNeedsBothHalvesToMatch) {
  struct Row {
    int64_t before, compared;
    bool stores;
  } const rows[] = {
      {0x0000000100000002, 0x0000000100000002, true},
      {0x0000000100000002, 0x0000000700000002, false},  // low half only
      {0x0000000100000002, 0x0000000100000007, false},  // high half only
      {-1, -1, true},
  };
  for (const Row& r : rows) {
    alignas(8) int64_t target = r.before;
    EXPECT_EQ(AtomicCompareExchange64(&target, r.compared, 0x1234567890), r.before);
    EXPECT_EQ(target, r.stores ? 0x1234567890 : r.before);
  }
}

TEST(CompareExchange, SixtyFourBitIsIndivisibleAcrossThreads) {
  alignas(8) int64_t counter = 0xFFFFFFF0;  // increments carry into the high half
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        int64_t seen = AtomicCompareExchange64(&counter, 0, 0);
        while (AtomicCompareExchange64(&counter, seen, seen + 1) != seen) {
          seen = AtomicCompareExchange64(&counter, 0, 0);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 0xFFFFFFF0 + int64_t{kThreads} * kEach);
}

// Step k of a 64-bit value whose halves are tied together: k in the high
// half, a scramble of k in the low one. Both halves change at every step, so
// a value put together from halves of two steps fails is_step().
constexpr uint64_t step_value(uint32_t k) { return uint64_t{k} << 32 | ((k * 0x9E3779B1u) ^ 0x5BD1E995u); }
bool is_step(int64_t value) {
  const auto bits = static_cast<uint64_t>(value);
  return step_value(static_cast<uint32_t>(bits >> 32)) == bits;
}
uint32_t step_of(int64_t value) { return static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32); }

// What the log cursor and the cycle's 64-bit data go through: writers step a
// word with the compare-exchange and publish each step with a relaxed store
// into a second word, while readers load both without any lock, as host
// threads do. On a 32-bit machine a compare-exchange or a load done in two
// halves shows up here as a value that is no step, or as a step going back.
TEST(CompareExchange, SixtyFourBitValuesNeverTearForLockFreeReaders) {
  constexpr uint32_t kFirst = 0x7FFFFF00;  // high halves carry past a sign bit too
  constexpr int kWriters = 2, kReaders = 2;
  constexpr uint32_t kStepsEach = 100000;
  alignas(8) int64_t stepped = static_cast<int64_t>(step_value(kFirst));
  alignas(8) int64_t published = stepped;
  std::atomic<int> writers_left{kWriters};
  std::atomic<uint64_t> torn{0}, backwards{0}, reads{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (uint32_t done = 0; done < kStepsEach;) {
        const int64_t seen = plc::load(stepped);
        if (!is_step(seen)) {
          torn.fetch_add(1);
          continue;
        }
        const int64_t next = static_cast<int64_t>(step_value(step_of(seen) + 1));
        const int64_t found = AtomicCompareExchange64(&stepped, seen, next);
        if (!is_step(found)) torn.fetch_add(1);
        if (found == seen) {
          plc::store(published, next);
          ++done;
        }
      }
      writers_left.fetch_sub(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      uint32_t last = kFirst;
      uint64_t count = 0;
      // Until the writers are done, and at least a few times.
      while (writers_left.load() > 0 || count < 100) {
        const int64_t now = std::atomic_ref<int64_t>(stepped).load(std::memory_order_acquire);
        const int64_t shown = plc::load(published);
        if (!is_step(now) || !is_step(shown)) torn.fetch_add(1);
        if (step_of(now) < last) backwards.fetch_add(1);  // steps only go up
        last = step_of(now);
        ++count;
      }
      reads.fetch_add(count);
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(torn.load(), 0u) << "values made of halves of two different steps";
  EXPECT_EQ(backwards.load(), 0u);
  EXPECT_GE(reads.load(), uint64_t{kReaders} * 100);
  EXPECT_EQ(stepped, static_cast<int64_t>(step_value(kFirst + kWriters * kStepsEach))) << "a step was lost";
  EXPECT_TRUE(is_step(published));
}

}  // namespace
