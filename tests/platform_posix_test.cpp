// Guarantees of our POSIX backend beyond what every kernel gives: handles
// that stay invalid after close even when their slot is reused, closes that
// wake blocked waiters, a bounded handle table, and timer re-arms that keep
// an owed expiry. Still exercised through the plat:: API only.

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t k100nsPerMs = 10000;

std::int64_t relative_ms(std::int64_t ms) { return -ms * k100nsPerMs; }

std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Starts `body` on a plat:: thread that owns the closure; bodies capture
// values or shared_ptrs only, so a thread outliving a failed test is harmless.
plat::Handle start_thread(std::function<void()> body) {
  auto* closure = new std::function<void()>(std::move(body));
  const plat::Handle h = plat::thread_create(
      [](void* arg) -> std::uint32_t {
        std::unique_ptr<std::function<void()>> own(static_cast<std::function<void()>*>(arg));
        (*own)();
        return 0;
      },
      closure);
  if (!h) delete closure;
  return h;
}

// Waits a bounded time for a thread, then closes its handle.
void finish_thread(plat::Handle h) {
  EXPECT_EQ(plat::wait(h, 10000), plat::kWaitObject0);
  plat::close(h);
}

struct WaitOutcome {
  std::atomic<std::uint32_t> result{0xDEADBEEF};
  std::atomic<std::uint32_t> error{0};
  std::atomic<std::int64_t> elapsed_ms{-1};
};

void wait_and_record(plat::Handle h, std::uint32_t timeout_ms, WaitOutcome& out) {
  const auto start = Clock::now();
  const std::uint32_t result = plat::wait(h, timeout_ms);
  out.error = plat::last_error();
  out.elapsed_ms = ms_since(start);
  out.result = result;
}

void expect_invalid_everywhere(plat::Handle h) {
  struct Case {
    const char* call;
    std::function<bool()> fails;
  };
  const Case cases[] = {
      {"wait", [h] { return plat::wait(h, 0) == plat::kWaitFailed; }},
      {"wait with timeout", [h] { return plat::wait(h, 50) == plat::kWaitFailed; }},
      {"semaphore_release", [h] { return plat::semaphore_release(h) == 0; }},
      {"timer_set", [h] { return plat::timer_set(h, relative_ms(1), 0) == 0; }},
      {"close", [h] { return plat::close(h) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    plat::set_last_error(0);
    EXPECT_TRUE(c.fails());
    EXPECT_EQ(plat::last_error(), plat::kErrorInvalidHandle);
  }
}

// ---- Closed and stale handles -------------------------------------------------

TEST(PosixHandle, ClosedHandleFailsForEveryCall) {
  struct Case {
    const char* kind;
    std::function<plat::Handle()> create;
  };
  const Case cases[] = {
      {"semaphore", [] { return plat::semaphore_create(1, 1); }},
      {"timer", [] { return plat::timer_create(nullptr); }},
      {"armed timer",
       [] {
         const plat::Handle t = plat::timer_create(nullptr);
         plat::timer_set(t, -1, 10);
         return t;
       }},
      {"ended thread",
       [] {
         const plat::Handle t = start_thread([] {});
         plat::wait(t, 5000);
         return t;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const plat::Handle h = c.create();
    ASSERT_NE(h, nullptr);
    ASSERT_NE(plat::close(h), 0);
    expect_invalid_everywhere(h);
  }
}

TEST(PosixHandle, StaleHandlesStayInvalidWhileSlotsAreReused) {
  // More rounds than the table has slots, so slots are reused many times.
  constexpr int kRounds = 3000;
  std::vector<plat::Handle> stale;
  std::set<plat::Handle> distinct;
  for (int i = 0; i < kRounds; ++i) {
    const plat::Handle h = plat::semaphore_create(0, 1);
    ASSERT_NE(h, nullptr);
    stale.push_back(h);
    distinct.insert(h);
    ASSERT_NE(plat::close(h), 0);
  }
  EXPECT_EQ(distinct.size(), stale.size()) << "a handle value was handed out twice";

  const plat::Handle current = plat::semaphore_create(1, 1);  // lives in a recycled slot
  ASSERT_NE(current, nullptr);
  for (const plat::Handle h : stale) {
    plat::set_last_error(0);
    ASSERT_EQ(plat::semaphore_release(h), 0);
    ASSERT_EQ(plat::last_error(), plat::kErrorInvalidHandle);
    ASSERT_EQ(plat::wait(h, 0), plat::kWaitFailed);
  }
  // No stale release or wait reached the live semaphore.
  EXPECT_EQ(plat::wait(current, 0), plat::kWaitObject0);
  EXPECT_EQ(plat::wait(current, 0), plat::kWaitTimeout);
  EXPECT_NE(plat::close(current), 0);
}

TEST(PosixHandle, FullTableReportsNoSystemResources) {
  constexpr int kBound = 100000;  // far above any table size; only ends a broken loop
  std::vector<plat::Handle> held;
  plat::set_last_error(0);
  for (int i = 0; i < kBound; ++i) {
    const plat::Handle h = plat::semaphore_create(0, 1);
    if (!h) break;
    held.push_back(h);
  }
  const std::uint32_t error = plat::last_error();
  const plat::Handle extra_timer = plat::timer_create(nullptr);
  for (const plat::Handle h : held) plat::close(h);
  if (extra_timer) plat::close(extra_timer);

  ASSERT_LT(held.size(), static_cast<std::size_t>(kBound)) << "the table never filled";
  EXPECT_GT(held.size(), 0u);
  EXPECT_EQ(error, plat::kErrorNoSystemResources);
  EXPECT_EQ(extra_timer, nullptr);
  // Freed slots are usable again.
  const plat::Handle again = plat::semaphore_create(0, 1);
  EXPECT_NE(again, nullptr);
  plat::close(again);
}

// ---- Close wakes waiters ------------------------------------------------------

TEST(PosixClose, WakesEveryBlockedWaiterWithFailure) {
  struct Case {
    const char* kind;
    std::function<plat::Handle()> create;
  };
  const Case cases[] = {
      {"semaphore", [] { return plat::semaphore_create(0, 1); }},
      {"unarmed timer", [] { return plat::timer_create(nullptr); }},
      {"timer due later",
       [] {
         const plat::Handle t = plat::timer_create(nullptr);
         plat::timer_set(t, relative_ms(60000), 0);
         return t;
       }},
  };
  constexpr int kWaiters = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const plat::Handle h = c.create();
    ASSERT_NE(h, nullptr);
    std::vector<std::shared_ptr<WaitOutcome>> outcomes;
    std::vector<plat::Handle> threads;
    for (int i = 0; i < kWaiters; ++i) {
      auto outcome = std::make_shared<WaitOutcome>();
      outcomes.push_back(outcome);
      threads.push_back(start_thread([h, outcome] { wait_and_record(h, 5000, *outcome); }));
      ASSERT_NE(threads.back(), nullptr);
    }
    std::this_thread::sleep_for(100ms);  // let them block
    ASSERT_NE(plat::close(h), 0);
    for (const plat::Handle t : threads) finish_thread(t);
    for (const auto& o : outcomes) {
      EXPECT_EQ(o->result, plat::kWaitFailed);
      EXPECT_EQ(o->error, plat::kErrorInvalidHandle);
      EXPECT_LT(o->elapsed_ms, 4000) << "woke by timeout, not by the close";
    }
  }
}

TEST(PosixClose, WaiterFailsEvenWhenSlotIsReusedAtOnce) {
  const plat::Handle old_sem = plat::semaphore_create(0, 1);
  ASSERT_NE(old_sem, nullptr);
  auto outcome = std::make_shared<WaitOutcome>();
  const plat::Handle waiter = start_thread([old_sem, outcome] { wait_and_record(old_sem, 5000, *outcome); });
  ASSERT_NE(waiter, nullptr);
  std::this_thread::sleep_for(100ms);

  // Close, then at once create a signalled semaphore, most likely in the
  // same slot: the old waiter must not take its count.
  ASSERT_NE(plat::close(old_sem), 0);
  const plat::Handle new_sem = plat::semaphore_create(0, 1);
  ASSERT_NE(new_sem, nullptr);
  ASSERT_NE(plat::semaphore_release(new_sem), 0);
  finish_thread(waiter);

  EXPECT_EQ(outcome->result, plat::kWaitFailed);
  EXPECT_EQ(outcome->error, plat::kErrorInvalidHandle);
  EXPECT_EQ(plat::wait(new_sem, 0), plat::kWaitObject0) << "the stale waiter took the new count";
  plat::close(new_sem);
}

// ---- Timer --------------------------------------------------------------------

// The kernel documents the same; wine accepts a negative period.
TEST(PosixTimer, NegativePeriodIsRejected) {
  const plat::Handle timer = plat::timer_create(nullptr);
  ASSERT_NE(timer, nullptr);
  plat::set_last_error(0);
  EXPECT_EQ(plat::timer_set(timer, relative_ms(1), -1), 0);
  EXPECT_EQ(plat::last_error(), plat::kErrorInvalidParameter);
  plat::close(timer);
}

TEST(PosixTimer, RearmKeepsAnExpiryAlreadyDue) {
  const plat::Handle timer = plat::timer_create(nullptr);
  ASSERT_NE(timer, nullptr);
  ASSERT_NE(plat::timer_set(timer, -1, 0), 0);
  std::this_thread::sleep_for(20ms);  // now due, but nobody has waited yet
  ASSERT_NE(plat::timer_set(timer, relative_ms(60000), 0), 0);
  EXPECT_EQ(plat::wait(timer, 0), plat::kWaitObject0) << "re-arm dropped the owed expiry";
  EXPECT_EQ(plat::wait(timer, 0), plat::kWaitTimeout) << "new schedule fired early";
  plat::close(timer);
}

TEST(PosixTimer, FarDueTimesArmWithoutFiring) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t dues[] = {kMin, kMin + 1, kMax, kMax / 2};
  const plat::Handle timer = plat::timer_create(nullptr);
  ASSERT_NE(timer, nullptr);
  for (const std::int64_t due : dues) {
    SCOPED_TRACE(testing::Message() << "due=" << due);
    ASSERT_NE(plat::timer_set(timer, due, std::numeric_limits<std::int32_t>::max()), 0);
    EXPECT_EQ(plat::wait(timer, 50), plat::kWaitTimeout);
  }
  plat::close(timer);
}

// ---- Thread -------------------------------------------------------------------

TEST(PosixThread, NullEntryIsRejected) {
  plat::set_last_error(0);
  EXPECT_EQ(plat::thread_create(nullptr, nullptr), nullptr);
  EXPECT_EQ(plat::last_error(), plat::kErrorInvalidParameter);
}

TEST(PosixThread, ClosingRunningThreadLetsItRunToEnd) {
  struct State {
    plat::Handle gate = plat::semaphore_create(0, 1);
    std::atomic<bool> finished{false};
    ~State() { plat::close(gate); }
  };
  auto state = std::make_shared<State>();
  ASSERT_NE(state->gate, nullptr);
  const plat::Handle thread = start_thread([state] {
    plat::wait(state->gate, 5000);
    state->finished = true;
  });
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(plat::wait(thread, 0), plat::kWaitTimeout);
  ASSERT_NE(plat::close(thread), 0);  // detaches
  EXPECT_EQ(plat::wait(thread, 0), plat::kWaitFailed);

  ASSERT_NE(plat::semaphore_release(state->gate), 0);
  const auto start = Clock::now();
  while (!state->finished && ms_since(start) < 5000) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(state->finished);
}

// ---- Plain calls --------------------------------------------------------------

TEST(PosixYield, ReportsThatAnotherThreadMayHaveRun) { EXPECT_NE(plat::yield(), 0); }

}  // namespace
