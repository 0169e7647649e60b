// Host synchronisation: debug section and switch, hand-over, Python lock and
// wake-up, compare-exchange.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "application/cells.h"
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

}  // namespace
