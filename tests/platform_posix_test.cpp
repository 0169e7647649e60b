// Guarantees of our POSIX backend beyond what every kernel gives: handles
// that stay invalid after close even when their slot is reused, closes that
// wake blocked waiters, a handle table that grows on demand, and timer
// re-arms that keep an owed expiry. Exercised through the plat:: API, plus
// the table's own counts.

#include "platform/platform.h"
#include "platform/posix/posix_handles.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <cstdlib>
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

// The figure the handle layout promises: a closed handle stays stale while
// its slot is reused kStaleThroughReuses times (65,535 with 32-bit handles),
// and only the reuse after that can hand out its value again. The table
// hands a freed slot out first, so every creation here reuses one slot.
TEST(PosixHandle, StaleHandleStaysStaleThroughTheReusesItsLayoutPromises) {
  const plat::Handle stale = plat::semaphore_create(1, 1);
  ASSERT_NE(stale, nullptr);
  ASSERT_NE(plat::close(stale), 0);
  const auto slot = [](plat::Handle h) { return reinterpret_cast<std::uintptr_t>(h) & plat::posix::kIndexMask; };
  const std::uint64_t reuses = std::min<std::uint64_t>(plat::posix::kStaleThroughReuses, 70000);
  for (std::uint64_t i = 1; i <= reuses; ++i) {
    const plat::Handle h = plat::semaphore_create(0, 1);
    ASSERT_NE(h, nullptr) << "reuse " << i;
    ASSERT_EQ(slot(h), slot(stale)) << "reuse " << i << " took another slot";
    ASSERT_NE(h, stale) << "reuse " << i << " handed the stale value out again";
    if (i == reuses) {
      // With the newest object live in the slot, the stale handle is refused.
      plat::set_last_error(0);
      EXPECT_EQ(plat::wait(stale, 0), plat::kWaitFailed);
      EXPECT_EQ(plat::last_error(), plat::kErrorInvalidHandle);
      EXPECT_EQ(plat::semaphore_release(stale), 0);
      EXPECT_EQ(plat::wait(h, 0), plat::kWaitTimeout) << "the stale release reached the live one";
    }
    ASSERT_NE(plat::close(h), 0);
  }
  const plat::Handle next = plat::semaphore_create(0, 1);
  ASSERT_NE(next, nullptr);
  if (plat::posix::kStaleThroughReuses <= 70000) {
    EXPECT_EQ(next, stale) << "the layout's limit is exactly the figure documented";
  } else {
    EXPECT_NE(next, stale);
  }
  EXPECT_NE(plat::close(next), 0);
}

// Far more handles than the first 1,024 slots: each is its own object, the
// counts go back when they are closed, and closed handles stay invalid
// after the slots are reused.
TEST(PosixHandle, TableGrowsOnDemandAndEveryHandleStaysItsOwn) {
  constexpr int kHandles = 5000;
  const std::size_t open_before = plat::posix::open_handles();
  std::vector<plat::Handle> held;
  for (int i = 0; i < kHandles; ++i) {
    const plat::Handle h = plat::semaphore_create(i % 2, 1);  // odd ones start signalled
    ASSERT_NE(h, nullptr) << "handle " << i << ", error " << plat::last_error();
    held.push_back(h);
  }
  EXPECT_EQ(plat::posix::open_handles(), open_before + kHandles);
  EXPECT_GE(plat::posix::handle_slots(), open_before + kHandles);
  EXPECT_EQ(std::set<plat::Handle>(held.begin(), held.end()).size(), held.size()) << "all distinct";
  for (int i = 0; i < kHandles; ++i) {
    ASSERT_EQ(plat::wait(held[i], 0), i % 2 ? plat::kWaitObject0 : plat::kWaitTimeout) << "handle " << i;
  }
  for (const plat::Handle h : held) ASSERT_NE(plat::close(h), 0);
  EXPECT_EQ(plat::posix::open_handles(), open_before);

  const std::size_t slots = plat::posix::handle_slots();
  std::vector<plat::Handle> again;
  for (int i = 0; i < kHandles; ++i) again.push_back(plat::semaphore_create(1, 1));
  EXPECT_EQ(plat::posix::handle_slots(), slots) << "freed slots are used again before the table grows";
  for (const plat::Handle h : held) {
    ASSERT_EQ(plat::wait(h, 0), plat::kWaitFailed);
    ASSERT_EQ(plat::last_error(), plat::kErrorInvalidHandle);
  }
  for (const plat::Handle h : again) EXPECT_NE(plat::close(h), 0);
  EXPECT_EQ(plat::posix::open_handles(), open_before);
}

TEST(PosixHandle, CreationsPastTheLimitReportNoSystemResources) {
  const std::size_t open_before = plat::posix::open_handles();
  plat::posix::set_handle_limit(open_before + 3);
  std::vector<plat::Handle> held;
  for (int i = 0; i < 3; ++i) held.push_back(plat::semaphore_create(0, 1));
  plat::set_last_error(0);
  const plat::Handle refused_sem = plat::semaphore_create(0, 1);
  const std::uint32_t error = plat::last_error();
  const plat::Handle refused_timer = plat::timer_create(nullptr);
  plat::close(held.back());
  held.pop_back();
  const plat::Handle after_close = plat::timer_create(nullptr);
  plat::posix::set_handle_limit(0);
  for (const plat::Handle h : held) EXPECT_NE(h, nullptr);
  EXPECT_EQ(refused_sem, nullptr);
  EXPECT_EQ(error, plat::kErrorNoSystemResources);
  EXPECT_EQ(refused_timer, nullptr);
  EXPECT_NE(after_close, nullptr) << "a closed handle makes room";
  for (const plat::Handle h : held) plat::close(h);
  if (after_close) plat::close(after_close);
  EXPECT_EQ(plat::posix::open_handles(), open_before);
}

// The cycle thread's try-waits and releases look their handle up without a
// lock while another thread makes a table grow, creating handles with
// `create` until the tables hold `grown(slots)` slots; every count the
// cycle releases must be taken exactly once.
void expect_lookups_right_while_growing(const std::function<plat::Handle()>& create,
                                        const std::function<std::size_t(std::size_t)>& grown) {
  const plat::Handle sem = plat::semaphore_create(0, 1);
  ASSERT_NE(sem, nullptr);
  std::atomic<bool> growing{true};
  std::atomic<bool> cycling{false};
  std::atomic<long> released{0}, taken{0}, failed{0};
  std::thread cycle([&] {
    while (growing.load()) {
      cycling = true;
      if (plat::semaphore_release(sem) != 0) {
        ++released;
      } else if (plat::last_error() != plat::kErrorTooManyPosts) {
        ++failed;
      }
      const std::uint32_t w = plat::wait(sem, 0);
      if (w == plat::kWaitObject0) ++taken;
      if (w == plat::kWaitFailed) ++failed;
    }
  });
  while (!cycling.load()) std::this_thread::yield();
  // Until the table has grown by two chunks at least; bounded in any case.
  const std::size_t slots = plat::posix::handle_slots();
  const std::size_t target = grown(slots);
  std::vector<plat::Handle> held;
  while (plat::posix::handle_slots() < target && held.size() < 200000) {
    const plat::Handle h = create();
    if (!h) break;
    held.push_back(h);
  }
  growing = false;
  cycle.join();
  for (const plat::Handle h : held) plat::close(h);
  if (plat::wait(sem, 0) == plat::kWaitObject0) ++taken;
  EXPECT_NE(plat::close(sem), 0);
  EXPECT_GE(plat::posix::handle_slots(), target) << "the table grew while the cycle ran";
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(released.load(), taken.load());
  EXPECT_GT(released.load(), 0);
}

TEST(PosixHandle, LookupsStayRightWhileTheTableGrows) {
  expect_lookups_right_while_growing([] { return plat::timer_create(nullptr); },
                                     [](std::size_t slots) { return slots + 6 * plat::posix::kFirstChunk; });
}

// Each kind has its own table: here it is the cycle's semaphore's own that
// grows under its lookups, by two chunks at least from its first.
TEST(PosixHandle, LookupsStayRightWhileTheirOwnTableGrows) {
  expect_lookups_right_while_growing([] { return plat::semaphore_create(0, 1); },
                                     [](std::size_t slots) { return slots + 6 * plat::posix::kFirstChunk; });
}

// ---- Kind bits -------------------------------------------------------------------

// A live object's handle with its kind bits replaced.
plat::Handle with_kind(plat::Handle h, plat::posix::Kind kind) {
  namespace px = plat::posix;
  const auto value = reinterpret_cast<std::uintptr_t>(h) & ~(px::kKindMask << px::kIndexBits);
  return reinterpret_cast<plat::Handle>(value | static_cast<std::uintptr_t>(kind) << px::kIndexBits);
}

// One live object of each kind, and checks that nothing reached them: the
// semaphore keeps exactly its one count, the timer its far deadline, the
// thread is still running and open.
struct OneOfEachKind {
  const plat::Handle semaphore = plat::semaphore_create(1, 2);
  const plat::Handle timer = plat::timer_create(nullptr);
  const plat::Handle gate = plat::semaphore_create(0, 1);
  plat::Handle thread = nullptr;

  OneOfEachKind() {
    if (timer) plat::timer_set(timer, relative_ms(60000), 0);
    const plat::Handle g = gate;
    if (gate) thread = start_thread([g] { plat::wait(g, 10000); });
  }
  ~OneOfEachKind() {
    if (gate) plat::semaphore_release(gate);
    if (thread) finish_thread(thread);
    for (const plat::Handle h : {semaphore, timer, gate}) plat::close(h);
  }
  bool made() const { return semaphore && timer && gate && thread; }

  void expect_untouched() const {
    EXPECT_EQ(plat::wait(semaphore, 0), plat::kWaitObject0);
    EXPECT_EQ(plat::wait(semaphore, 0), plat::kWaitTimeout) << "a count was added";
    EXPECT_NE(plat::semaphore_release(semaphore), 0) << "the semaphore was closed";
    EXPECT_EQ(plat::wait(timer, 20), plat::kWaitTimeout) << "the timer was re-armed";
    EXPECT_NE(plat::timer_set(timer, -1, 0), 0) << "the timer was closed";
    EXPECT_EQ(plat::wait(timer, 1000), plat::kWaitObject0);
    EXPECT_EQ(plat::wait(thread, 0), plat::kWaitTimeout) << "the thread handle was closed";
  }
};

// Kind bits that name no kind are refused, also with a live object's index
// and generation beside them.
TEST(PosixHandle, KindBitsOfNoKindAreRefused) {
  OneOfEachKind live;
  ASSERT_TRUE(live.made());
  for (const plat::Handle h : {live.semaphore, live.timer, live.thread}) {
    ASSERT_NE(with_kind(h, plat::posix::Kind::kNone), h);
    expect_invalid_everywhere(with_kind(h, plat::posix::Kind::kNone));
  }
  live.expect_untouched();
}

// A stale handle is looked up in its own kind's table only. Run alone, as
// ctest runs each test, the stale handle and the first live object of each
// other kind sit at the same index and generation of their own tables, so
// their values differ in the kind bits alone.
void expect_stale_reaches_no_other_kind(const std::function<plat::Handle()>& create) {
  const plat::Handle stale = create();
  ASSERT_NE(stale, nullptr);
  ASSERT_NE(plat::close(stale), 0);
  OneOfEachKind live;
  ASSERT_TRUE(live.made());
  expect_invalid_everywhere(stale);
  live.expect_untouched();
}

TEST(PosixHandle, StaleSemaphoreNeverReachesAnotherKind) {
  expect_stale_reaches_no_other_kind([] { return plat::semaphore_create(1, 1); });
}
TEST(PosixHandle, StaleTimerNeverReachesAnotherKind) {
  expect_stale_reaches_no_other_kind([] { return plat::timer_create(nullptr); });
}
TEST(PosixHandle, StaleThreadNeverReachesAnotherKind) {
  expect_stale_reaches_no_other_kind([] {
    const plat::Handle t = start_thread([] {});
    plat::wait(t, 5000);
    return t;
  });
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

// ---- Semaphore under load -------------------------------------------------------
//
// Try-wait and release of a semaphore never take its slot lock (the cycle
// thread relies on that); a test cannot reach the lock, so these runs check
// what the lock used to guarantee: no count is lost or doubled and no sleeper
// misses a wake-up. Each ends by closing the semaphore, which must release
// every waiter still blocked.

// Threads joined (bounded) at scope end, after closing `close_first`, so an
// early return never leaves them blocked in unlimited waits. A handle
// closed before is harmless: its stale close fails.
struct Joined {
  std::vector<plat::Handle> close_first;
  std::vector<plat::Handle> threads;
  ~Joined() {
    for (const plat::Handle h : close_first) plat::close(h);
    for (const plat::Handle t : threads) finish_thread(t);
  }
  bool add(plat::Handle t) {
    if (t) threads.push_back(t);
    return t != nullptr;
  }
};

// Waits a bounded time for `done`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

TEST(PosixSemaphoreStress, EveryReleaseMeetsExactlyOneWait) {
  constexpr int kReleasers = 3;
  constexpr int kWaiters = 3;       // unlimited waits until the close
  constexpr int kTimedWaiters = 2;  // a bounded number of 1 ms waits each
  constexpr int kTimedWaits = 200;
  constexpr int kReleases = 20000;
  struct State {
    plctest::StartGate gate{kReleasers + kWaiters + kTimedWaiters};
    const plat::Handle sem = plat::semaphore_create(0, 1);
    std::atomic<int> tickets{kReleases};
    std::atomic<int> released{0}, acquired{0}, unexpected{0}, gave_up{0};
    std::atomic<int> closed_out{0};  // unlimited waiters that ended on the close
    ~State() { plat::close(sem); }
  };
  auto state = std::make_shared<State>();
  ASSERT_NE(state->sem, nullptr);
  const auto deadline = Clock::now() + 20s;  // only ends a broken run

  Joined waiters;
  waiters.close_first.push_back(state->sem);
  for (int i = 0; i < kWaiters; ++i) {
    ASSERT_TRUE(waiters.add(start_thread([state] {
      state->gate.arrive_and_wait();
      for (;;) {
        const std::uint32_t r = plat::wait(state->sem, plat::kInfinite);
        if (r == plat::kWaitObject0) {
          ++state->acquired;
          continue;
        }
        if (r == plat::kWaitFailed && plat::last_error() == plat::kErrorInvalidHandle) {
          ++state->closed_out;
        } else {
          ++state->unexpected;
        }
        return;
      }
    })));
  }
  for (int i = 0; i < kTimedWaiters; ++i) {
    ASSERT_TRUE(waiters.add(start_thread([state] {
      state->gate.arrive_and_wait();
      for (int n = 0; n < kTimedWaits; ++n) {
        const std::uint32_t r = plat::wait(state->sem, 1);
        if (r == plat::kWaitObject0) {
          ++state->acquired;
        } else if (r != plat::kWaitTimeout) {
          ++state->unexpected;
          return;
        }
      }
    })));
  }
  {
    Joined releasers;
    for (int i = 0; i < kReleasers; ++i) {
      ASSERT_TRUE(releasers.add(start_thread([state, deadline] {
        state->gate.arrive_and_wait();
        while (state->tickets.fetch_sub(1) > 0) {
          // Maximum 1: retry until a waiter has taken the previous count.
          while (plat::semaphore_release(state->sem) == 0) {
            if (plat::last_error() != plat::kErrorTooManyPosts) {
              ++state->unexpected;
              return;
            }
            if (Clock::now() >= deadline) {
              ++state->gave_up;  // a count nobody woke up for
              return;
            }
            plat::yield();
          }
          ++state->released;
        }
      })));
    }
  }
  EXPECT_EQ(state->gave_up, 0) << "releases stalled: a sleeper missed its wake-up";
  EXPECT_EQ(state->released, kReleases);
  EXPECT_TRUE(eventually([&] { return state->acquired >= state->released; }, 10s))
      << "acquired " << state->acquired << " of " << state->released;
  EXPECT_EQ(plat::wait(state->sem, 0), plat::kWaitTimeout) << "a count was left over";

  ASSERT_NE(plat::close(state->sem), 0);
  EXPECT_TRUE(eventually([&] { return state->closed_out + state->unexpected == kWaiters; }, 10s))
      << "a waiter stayed blocked after the close";
  EXPECT_EQ(state->closed_out, kWaiters);
  EXPECT_EQ(state->unexpected, 0);
  EXPECT_EQ(state->acquired, kReleases) << "a release was taken twice or not at all";
}

// The cycle's pattern: each cycle tries the debug lock and releases it, and
// hands over to a host thread that sits in an unlimited wait, while another
// host thread takes the same lock with waits that block.
TEST(PosixSemaphoreStress, CycleTriesAndReleasesWhileHostsSleep) {
  constexpr int kCycles = 100000;
  constexpr int kHostEntries = 2000;
  struct State {
    plctest::StartGate gate{3};
    const plat::Handle lock = plat::semaphore_create(1, 1);
    const plat::Handle handover = plat::semaphore_create(0, 1);
    long inside = 0;  // guarded by `lock` only
    std::atomic<int> cycle_entries{0}, handed{0}, received{0}, host_entries{0};
    std::atomic<int> unexpected{0};
    std::atomic<bool> receiver_closed_out{false};
    ~State() {
      plat::close(lock);
      plat::close(handover);
    }
  };
  auto state = std::make_shared<State>();
  ASSERT_NE(state->lock, nullptr);
  ASSERT_NE(state->handover, nullptr);

  Joined receiver;
  receiver.close_first.push_back(state->handover);
  ASSERT_TRUE(receiver.add(start_thread([state] {
    state->gate.arrive_and_wait();
    for (;;) {
      const std::uint32_t r = plat::wait(state->handover, plat::kInfinite);
      if (r != plat::kWaitObject0) {
        state->receiver_closed_out = r == plat::kWaitFailed && plat::last_error() == plat::kErrorInvalidHandle;
        return;
      }
      ++state->received;
    }
  })));
  {
    Joined workers;
    ASSERT_TRUE(workers.add(start_thread([state] {
      state->gate.arrive_and_wait();
      for (int n = 0; n < kHostEntries; ++n) {
        if (plat::wait(state->lock, 10000) != plat::kWaitObject0) {
          ++state->unexpected;
          return;
        }
        ++state->inside;
        ++state->host_entries;
        if (plat::semaphore_release(state->lock) == 0) ++state->unexpected;
      }
    })));
    ASSERT_TRUE(workers.add(start_thread([state] {
      state->gate.arrive_and_wait();
      for (int n = 0; n < kCycles; ++n) {
        if (plat::wait(state->lock, 0) == plat::kWaitObject0) {
          ++state->inside;
          ++state->cycle_entries;
          if (plat::semaphore_release(state->lock) == 0) ++state->unexpected;
        }
        if (plat::semaphore_release(state->handover) != 0) {
          ++state->handed;
        } else if (plat::last_error() != plat::kErrorTooManyPosts) {
          ++state->unexpected;
        }
      }
    })));
  }
  EXPECT_EQ(state->unexpected, 0);
  EXPECT_EQ(state->host_entries, kHostEntries);
  EXPECT_GT(state->cycle_entries, 0);
  EXPECT_GT(state->handed, 0);
  EXPECT_TRUE(eventually([&] { return state->received >= state->handed; }, 10s))
      << "the host missed a hand-over: received " << state->received << " of " << state->handed;

  ASSERT_EQ(plat::wait(state->lock, 0), plat::kWaitObject0);
  EXPECT_EQ(state->inside, long{state->cycle_entries} + state->host_entries);
  EXPECT_EQ(plat::wait(state->lock, 0), plat::kWaitTimeout) << "the lock's count was doubled";

  ASSERT_NE(plat::close(state->handover), 0);
  EXPECT_TRUE(eventually([&] { return state->receiver_closed_out.load(); }, 10s))
      << "the host stayed blocked after the close";
  EXPECT_EQ(state->received, state->handed);
}

// A waiter woken after its timeout has passed must still take the count it
// was woken for: giving up would strand it while another waiter sleeps on.
// Each round queues the timed waiter first, so the wake goes to it, and its
// large timer slack keeps it asleep past its timeout when the release comes.
TEST(PosixSemaphoreStress, WaiterWokenPastItsTimeoutStillTakesTheCount) {
  constexpr int kRounds = 100;
  struct State {
    const plat::Handle sem = plat::semaphore_create(0, 1);
    const plat::Handle go_timed = plat::semaphore_create(0, 1);
    const plat::Handle go_host = plat::semaphore_create(0, 1);
    std::atomic<int> taken{0}, taken_by_host{0}, timed_waits{0}, unexpected{0};
    ~State() {
      plat::close(sem);
      plat::close(go_timed);
      plat::close(go_host);
    }
  };
  auto state = std::make_shared<State>();
  ASSERT_NE(state->sem, nullptr);
  ASSERT_NE(state->go_timed, nullptr);
  ASSERT_NE(state->go_host, nullptr);

  Joined threads;
  threads.close_first = {state->go_timed, state->go_host, state->sem};
  // Both loop until their go semaphore is closed.
  ASSERT_TRUE(threads.add(start_thread([state] {
    prctl(PR_SET_TIMERSLACK, 10000000UL, 0UL, 0UL, 0UL);  // 10 ms
    while (plat::wait(state->go_timed, plat::kInfinite) == plat::kWaitObject0) {
      const std::uint32_t r = plat::wait(state->sem, 1);
      if (r == plat::kWaitObject0) ++state->taken;
      if (r != plat::kWaitObject0 && r != plat::kWaitTimeout) ++state->unexpected;
      ++state->timed_waits;
    }
  })));
  ASSERT_TRUE(threads.add(start_thread([state] {
    while (plat::wait(state->go_host, plat::kInfinite) == plat::kWaitObject0) {
      if (plat::wait(state->sem, plat::kInfinite) != plat::kWaitObject0) return;
      ++state->taken_by_host;
      ++state->taken;
    }
  })));

  int stranded_in_round = -1;
  int host_waits = 0;  // unless the host took them all, it still waits from an earlier round
  for (int round = 0; round < kRounds; ++round) {
    const int before = state->taken;
    ASSERT_NE(plat::semaphore_release(state->go_timed), 0);
    std::this_thread::sleep_for(200us);  // the timed waiter queues first
    if (state->taken_by_host == host_waits) {
      ASSERT_NE(plat::semaphore_release(state->go_host), 0);
      ++host_waits;
    }
    std::this_thread::sleep_for(1300us);  // its 1 ms has passed; the slack keeps it queued
    ASSERT_NE(plat::semaphore_release(state->sem), 0) << "round " << round;
    if (!eventually([&] { return state->taken > before; }, 5s)) {
      stranded_in_round = round;
      break;
    }
    ASSERT_TRUE(eventually([&] { return state->timed_waits > round; }, 5s)) << "round " << round;
  }
  EXPECT_EQ(stranded_in_round, -1) << "the count stayed with nobody while a waiter slept";
  EXPECT_EQ(state->unexpected, 0);
  EXPECT_EQ(state->taken, stranded_in_round < 0 ? kRounds : stranded_in_round);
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

// A re-arm racing a waiter that takes the expiry it replaces: the expiry
// goes to exactly one side, either taken by the wait under the old arming or
// owed to the next wait, never lost and never delivered twice. Each round
// the host arms an expiry due at once and, in odd rounds, re-arms at once to
// a far due time; the waiter acknowledges each expiry it took.
TEST(PosixTimerStress, ReArmRacingAWaitDeliversTheReplacedExpiryExactlyOnce) {
  constexpr int kRounds = 2000;
  struct State {
    const plat::Handle timer = plat::timer_create(nullptr);
    const plat::Handle ack = plat::semaphore_create(0, 1);
    std::atomic<int> taken{0};
    ~State() {
      plat::close(timer);
      plat::close(ack);
    }
  };
  auto state = std::make_shared<State>();
  ASSERT_NE(state->timer, nullptr);
  ASSERT_NE(state->ack, nullptr);

  Joined threads;
  threads.close_first = {state->timer, state->ack};
  // Loops until the timer is closed.
  ASSERT_TRUE(threads.add(start_thread([state] {
    while (plat::wait(state->timer, plat::kInfinite) == plat::kWaitObject0) {
      ++state->taken;
      plat::semaphore_release(state->ack);
    }
  })));

  int extra_in_round = -1;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_NE(plat::timer_set(state->timer, -1, 0), 0);
    if (round % 2 == 1) {
      ASSERT_NE(plat::timer_set(state->timer, relative_ms(60000), 0), 0);
    }
    ASSERT_EQ(plat::wait(state->ack, 5000), plat::kWaitObject0) << "expiry lost in round " << round;
    if (state->taken != round + 1) {
      extra_in_round = round;
      break;
    }
  }
  EXPECT_EQ(extra_in_round, -1) << "an expiry was delivered twice";
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(state->taken, kRounds);
}

// Closing the timer ends a wait that has no deadline to wake for, and
// a wait on a far deadline, at once.
TEST(PosixTimer, CloseEndsPendingWaitsWithoutAnExpiry) {
  for (const bool armed : {false, true}) {
    SCOPED_TRACE(armed ? "armed far ahead" : "never armed");
    const plat::Handle timer = plat::timer_create(nullptr);
    ASSERT_NE(timer, nullptr);
    if (armed) {
      ASSERT_NE(plat::timer_set(timer, relative_ms(60000), 60000), 0);
    }
    auto outcome = std::make_shared<WaitOutcome>();
    const plat::Handle waiter = start_thread([timer, outcome] { wait_and_record(timer, 20000, *outcome); });
    ASSERT_NE(waiter, nullptr);
    std::this_thread::sleep_for(30ms);
    ASSERT_NE(plat::close(timer), 0);
    finish_thread(waiter);
    EXPECT_EQ(outcome->result, plat::kWaitFailed);
    EXPECT_EQ(outcome->error, plat::kErrorInvalidHandle);
    EXPECT_LT(outcome->elapsed_ms, 5000);
  }
}

// The fine resolution request changes the slack only of a thread that then
// waits on a timer, never the caller's.
TEST(PosixTimer, ResolutionRequestSetsTheSlackOfTheWaitingThreadOnly) {
  const long before = prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
  ASSERT_EQ(plat::time_begin_period(1), 0u);
  EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL), before) << "the caller's slack changed";
  auto slack = std::make_shared<std::atomic<long>>(-1);
  const plat::Handle waiter = start_thread([slack] {
    const plat::Handle timer = plat::timer_create(nullptr);
    plat::timer_set(timer, -1, 0);
    plat::wait(timer, 1000);
    *slack = prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
    plat::close(timer);
  });
  ASSERT_NE(waiter, nullptr);
  finish_thread(waiter);
  EXPECT_EQ(slack->load(), 1);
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

// Threads pinned to the CPU the test runs on, put back afterwards.
class PinnedToOneCpu {
 public:
  PinnedToOneCpu() : cpu_(sched_getcpu()) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    pin(pthread_self());
  }
  ~PinnedToOneCpu() { pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_); }
  void pin(pthread_t thread) const {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu_ < 0 ? 0 : cpu_, &one);
    pthread_setaffinity_np(thread, sizeof one, &one);
  }

 private:
  int cpu_;
  cpu_set_t saved_{};
};

long thread_context_switches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// The yield answers from the thread's own context-switch count: 0 whenever
// the thread was not switched out across the call, 1 when a thread that can
// only run in our place (pinned to our CPU, always runnable) ran.
TEST(PosixYield, AnswersWhetherAnotherThreadRan) {
  PinnedToOneCpu pinned;
  int alone_calls = 0, not_switched = 0, lies = 0;
  const auto until = Clock::now() + 500ms;
  while (Clock::now() < until && alone_calls < 2000) {
    const long before = thread_context_switches();
    const std::int32_t answer = plat::yield();
    const long after = thread_context_switches();
    ++alone_calls;
    if (after == before) {
      ++not_switched;
      if (answer != 0) ++lies;  // nothing ran in between, yet it says so
    }
  }
  EXPECT_EQ(lies, 0) << "of " << not_switched << " yields that were not switched out";
  RecordProperty("yields_not_switched_out", not_switched);

  std::atomic<bool> spinning{true};
  std::atomic<long> spins{0};
  std::thread rival([&] {
    while (spinning.load(std::memory_order_relaxed)) spins.fetch_add(1, std::memory_order_relaxed);
  });
  pinned.pin(rival.native_handle());
  while (spins.load() == 0) std::this_thread::sleep_for(1ms);  // the rival runs on our CPU now
  int ran = 0;
  for (int i = 0; i < 200 && ran == 0; ++i) ran += plat::yield();
  spinning = false;
  rival.join();
  EXPECT_GT(ran, 0) << "a runnable thread on our CPU was given the processor";
}

}  // namespace

// ---- CPU pinning and pre-faulting ---------------------------------------------

namespace {

// The CPUs this process may use, lowest first.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

TEST(PosixThreadCpu, PinnedThreadRunsOnItsCpuAndMinusOneGivesAllBack) {
  const std::vector<int> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  auto seen = std::make_shared<std::vector<int>>();
  auto allowed_after = std::make_shared<std::vector<int>>();
  const plat::Handle h = start_thread([cpus, seen, allowed_after] {
    // The first two CPUs and the last: each is where the thread runs next.
    for (const int cpu : {cpus.front(), cpus[cpus.size() > 1 ? 1 : 0], cpus.back()}) {
      if (plat::thread_set_cpu(nullptr, cpu) != 0) return;
      sched_yield();
      seen->push_back(sched_getcpu() == cpu ? cpu : -1 - cpu);
    }
    if (plat::thread_set_cpu(nullptr, -1) != 0) return;
    *allowed_after = allowed_cpus();
  });
  ASSERT_NE(h, nullptr);
  finish_thread(h);
  const std::vector<int> expected = {cpus.front(), cpus[cpus.size() > 1 ? 1 : 0], cpus.back()};
  EXPECT_EQ(*seen, expected) << "a negative entry -1-N: the thread was not on CPU N";
  EXPECT_EQ(*allowed_after, cpus) << "-1 gives the thread every CPU of the process again";
}

TEST(PosixThreadCpu, CpuOutsideTheProcessSetIsRefused) {
  const std::vector<int> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  const int outside = cpus.back() + 1;  // past every CPU we may use
  ASSERT_LT(outside, CPU_SETSIZE);
  EXPECT_EQ(plat::thread_set_cpu(nullptr, outside), plat::kErrorInvalidParameter);
  EXPECT_EQ(allowed_cpus(), cpus) << "a refused request changes nothing";
}

// Untouched by anything but the tests below: zero-initialised, so it lies in
// the module's anonymous, writable pages.
constexpr std::size_t kColdPages = 64;
alignas(4096) unsigned char g_cold[kColdPages * 4096];
// Written at build time: the pre-faulting must keep these bytes as they are.
alignas(4096) unsigned char g_seeded[2 * 4096] = {0x5A, 0xA5, 0x3C};

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Minor faults of writing one byte to each page of g_cold, after the pages
// have been given back to the kernel and `prepare` has run.
long faults_writing_cold_pages(const std::function<void()>& prepare) {
  EXPECT_EQ(madvise(g_cold, sizeof g_cold, MADV_DONTNEED), 0);
  prepare();
  const long before = minor_faults();
  for (std::size_t page = 0; page < kColdPages; ++page) {
    reinterpret_cast<volatile unsigned char*>(g_cold)[page * 4096] = static_cast<unsigned char>(page + 1);
  }
  return minor_faults() - before;
}

TEST(PosixPrefault, ModulePagesAreWritableWithoutAFaultAndKeepTheirBytes) {
  // qemu-user accepts page advice without passing it on, and its own work
  // shows in the thread's fault count: nothing here could be measured.
  if (const char* emulator = std::getenv("PLC_UNDER_EMULATION")) {
    GTEST_SKIP() << "under qemu-" << emulator << ": the emulator ignores the page advice pre-faulting uses";
  }
  const long cold = faults_writing_cold_pages([] {});
  EXPECT_GE(cold, static_cast<long>(kColdPages)) << "each first write of a cold page faults";

  std::size_t pages = 0;
  const long prefaulted = faults_writing_cold_pages([&] { pages = plat::prefault_module(g_cold); });
  EXPECT_LE(prefaulted, 2) << "pre-faulted pages take no fault (a stray one for the loop itself at most)";
  EXPECT_GE(pages, kColdPages + 2) << "the whole module, g_cold and g_seeded among it";

  EXPECT_EQ(g_seeded[0], 0x5A);
  EXPECT_EQ(g_seeded[1], 0xA5);
  EXPECT_EQ(g_seeded[2], 0x3C);
  EXPECT_EQ(g_cold[4096 * 5], 6) << "what was written before stays";
  EXPECT_EQ(plat::prefault_module(g_cold + 4096 * 5), pages) << "any address in the module finds it";
  EXPECT_EQ(g_cold[4096 * 5], 6);
}

TEST(PosixPrefault, AddressInNoModuleTouchesNothing) {
  int on_the_stack = 0;
  EXPECT_EQ(plat::prefault_module(&on_the_stack), 0u);
  EXPECT_EQ(plat::prefault_module(nullptr), 0u);
}

}  // namespace
