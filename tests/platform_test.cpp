// Tests of the platform seam through the plat:: API only, so that they hold
// for every backend. Guarantees only our POSIX backend gives live in
// platform_posix_test.cpp.
//
// Timing checks use wide bounds, and every wait has a timeout, so a broken
// backend fails a test instead of hanging the run.

#include "platform/platform.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One millisecond is 10,000 units of 100 ns, the unit of timer due times. Periods and wait
// timeouts are in plain milliseconds and must not be scaled by this.
constexpr std::int64_t k100nsPerMs = 10000;
// The gap is 11,644,473,600 seconds, here multiplied by 10,000,000 units per second.
constexpr std::int64_t kEpochDelta100ns = 116444736000000000LL;  // 1601 -> 1970

// A negative due time counts from now, while zero and positive values are absolute. 150 ms becomes
// -1,500,000.
std::int64_t relative_ms(std::int64_t ms) { return -ms * k100nsPerMs; }

// Now, in the timer's absolute format (100 ns units since 1601-01-01 UTC).
std::int64_t absolute_now() {
  // The wall clock, not the steady one, since absolute due times are calendar times. Elapsed time
  // is measured with Clock instead, which a clock change cannot move.
  const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(since_1970)
             .count() +
         kEpochDelta100ns;
}

// Rounds down to whole milliseconds, so 99.9 ms reads as 99. Lower bounds in the tests leave room
// for that.
std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Closes the handle at scope end.
class Owned {
 public:
  // Takes over the handle and accepts null, so a test can wrap a create call directly and check
  // get() afterwards.
  explicit Owned(plat::Handle h) : h_(h) {}
  // A copy would close the same handle a second time.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    // Closing null is a reported failure that also sets the last error, so an empty owner stays
    // silent.
    if (h_) plat::close(h_);
  }
  // The handle is lent, not handed over: it is valid only while this object lives.
  plat::Handle get() const { return h_; }

 private:
  plat::Handle h_;
};

// A plat:: thread running `body`. The thread owns the closure, so bodies
// should capture values or shared_ptrs only: then a thread that outlives a
// failed test touches nothing freed.
class Worker {
 public:
  explicit Worker(std::function<void()> body) {
    // On the heap because the new thread may still be using the closure after this constructor, or
    // even this object, is gone.
    auto* closure = new std::function<void()>(std::move(body));
    h_ = plat::thread_create(&run, closure);
    // A failed create means run() will not take the closure over, so it is freed here. On success
    // it belongs to the thread and must not be touched again.
    if (!h_) delete closure;
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    if (!h_) return;
    // Joins before closing, so a Worker declared after an Owned ends its thread before that handle
    // is closed, as locals are destroyed in reverse order. The limit of 10 s keeps a stuck thread
    // from hanging the run; the handle is then closed while the thread goes on.
    plat::wait(h_, 10000);
    plat::close(h_);
  }
  bool started() const { return h_ != nullptr; }
  // May be called before the destructor waits again, because an ended thread stays signalled.
  bool ended_within(std::uint32_t ms) { return plat::wait(h_, ms) == plat::kWaitObject0; }
  plat::Handle handle() const { return h_; }

 private:
  // Static because thread_create takes a plain function and one pointer, which leaves no room for
  // an object.
  static std::uint32_t run(void* arg) {
    // Takes ownership first, so the closure, and with it every shared_ptr it captured, is released
    // when the body returns.
    std::unique_ptr<std::function<void()>> closure(static_cast<std::function<void()>*>(arg));
    (*closure)();
    return 0;
  }
  plat::Handle h_ = nullptr;
};

// What a waiting thread saw.
struct WaitOutcome {
  std::atomic<std::uint32_t> result{0xDEADBEEF};
  std::atomic<std::uint32_t> error{0};
  // No real duration is negative, so -1 marks a wait that has not been recorded.
  std::atomic<std::int64_t> elapsed_ms{-1};
  // Kept as a raw count; RearmWhileWaitingReplacesSchedule turns it back into a time point to
  // compare it with a moment on its own thread.
  std::atomic<Clock::rep> ended_at{0};  // steady clock ticks
};

void wait_and_record(plat::Handle h, std::uint32_t timeout_ms, WaitOutcome& out) {
  const auto start = Clock::now();
  const std::uint32_t result = plat::wait(h, timeout_ms);
  // Read directly after the wait, before another call on this thread can replace the code.
  out.error = plat::last_error();
  out.elapsed_ms = ms_since(start);
  out.ended_at = Clock::now().time_since_epoch().count();
  // Stored last, so a thread that sees the result here also sees the three values stored before
  // it.
  out.result = result;
}

// ---- Semaphore ----------------------------------------------------------------

TEST(PlatformSemaphore, CreateRejectsBadCounts) {
  struct Case {
    std::int32_t initial, maximum;
  };
  // In turn: a negative initial count, a maximum of zero, a negative maximum, and twice an initial
  // count above the maximum, the last with a maximum that is itself invalid.
  const Case cases[] = {{-1, 1}, {0, 0}, {0, -1}, {2, 1}, {1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "initial=" << c.initial << " maximum=" << c.maximum);
    // Cleared for each case, or the code left by the previous one would satisfy the check below.
    plat::set_last_error(0);
    const Owned sem(plat::semaphore_create(c.initial, c.maximum));
    EXPECT_EQ(sem.get(), nullptr);
    EXPECT_EQ(plat::last_error(), plat::kErrorInvalidParameter);
  }
}

TEST(PlatformSemaphore, CountsUpToMaximumAndNoFurther) {
  struct Case {
    std::int32_t initial, maximum;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {0, 3}, {2, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "initial=" << c.initial << " maximum=" << c.maximum);
    const Owned sem(plat::semaphore_create(c.initial, c.maximum));
    ASSERT_NE(sem.get(), nullptr);
    // Fills the semaphore from its initial count: {2, 5} needs three releases, {1, 1} none.
    for (std::int32_t i = c.initial; i < c.maximum; ++i) EXPECT_NE(plat::semaphore_release(sem.get()), 0);

    // Full: further releases fail, report the reason and add nothing.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Reset on each attempt, so the second failure has to report its own reason.
      plat::set_last_error(0);
      EXPECT_EQ(plat::semaphore_release(sem.get()), 0);
      EXPECT_EQ(plat::last_error(), plat::kErrorTooManyPosts);
    }
    // Exactly maximum takes must succeed and the next must time out. With {2, 5}, a sixth
    // successful take would mean that a refused release had still added a count.
    for (std::int32_t i = 0; i < c.maximum; ++i) EXPECT_EQ(plat::wait(sem.get(), 0), plat::kWaitObject0);
    EXPECT_EQ(plat::wait(sem.get(), 0), plat::kWaitTimeout);

    // Emptied, it accepts releases again.
    EXPECT_NE(plat::semaphore_release(sem.get()), 0);
    EXPECT_EQ(plat::wait(sem.get(), 0), plat::kWaitObject0);
  }
}

TEST(PlatformSemaphore, WaitOnEmptyTimesOutAfterTimeout) {
  const Owned sem(plat::semaphore_create(0, 1));
  ASSERT_NE(sem.get(), nullptr);
  // Zero is a pure poll; the other two must really block.
  for (const std::uint32_t timeout_ms : {0u, 50u, 200u}) {
    SCOPED_TRACE(testing::Message() << "timeout_ms=" << timeout_ms);
    const auto start = Clock::now();
    EXPECT_EQ(plat::wait(sem.get(), timeout_ms), plat::kWaitTimeout);
    // Taken before the checks, so that their cost does not count.
    const std::int64_t elapsed = ms_since(start);
    // Kernels may end a wait up to a clock tick early: allow half the timeout.
    EXPECT_GE(elapsed, timeout_ms / 2);
    // Two seconds of slack for a loaded machine; the bound is there to catch a wait that ignores
    // its timeout.
    EXPECT_LT(elapsed, timeout_ms + 2000);
  }
}

TEST(PlatformSemaphore, ReleaseWakesBlockedWaiter) {
  const Owned sem(plat::semaphore_create(0, 1));
  ASSERT_NE(sem.get(), nullptr);
  auto outcome = std::make_shared<WaitOutcome>();
  Worker waiter([h = sem.get(), outcome] { wait_and_record(h, 5000, *outcome); });
  ASSERT_TRUE(waiter.started());

  // Gives the waiter time to block. If it is slower than this the test still passes, since the
  // count stays until it is taken.
  std::this_thread::sleep_for(50ms);
  ASSERT_NE(plat::semaphore_release(sem.get()), 0);
  ASSERT_TRUE(waiter.ended_within(5000));
  EXPECT_EQ(outcome->result, plat::kWaitObject0);
  // Well below the 5000 ms timeout, so it was the release that ended the wait.
  EXPECT_LT(outcome->elapsed_ms, 4000);
  EXPECT_EQ(plat::wait(sem.get(), 0), plat::kWaitTimeout) << "the waiter took the count";
}

// As with the kernel, a count released to a waiter is the waiter's even
// when the semaphore is closed right after the release.
TEST(PlatformSemaphore, ReleaseThenCloseStillLetsTheWaiterGo) {
  // Repeated because the outcome depends on how the release, the close and the waking thread
  // interleave.
  for (int round = 0; round < 5; ++round) {
    // A plain handle, since the test closes it itself and an Owned would close it again.
    plat::Handle sem = plat::semaphore_create(0, 1);
    ASSERT_NE(sem, nullptr);
    auto outcome = std::make_shared<WaitOutcome>();
    Worker waiter([sem, outcome] { wait_and_record(sem, 5000, *outcome); });
    ASSERT_TRUE(waiter.started());
    // The waiter must be inside its wait before the close below; otherwise it would start waiting
    // on a handle that is already closed.
    std::this_thread::sleep_for(30ms);
    ASSERT_NE(plat::semaphore_release(sem), 0);
    ASSERT_NE(plat::close(sem), 0);
    ASSERT_TRUE(waiter.ended_within(5000));
    EXPECT_EQ(outcome->result, plat::kWaitObject0) << "round " << round;
  }
}

TEST(PlatformSemaphore, EachCountWakesExactlyOneWaiter) {
  constexpr int kWaiters = 4;
  constexpr int kReleases = 3;
  // The maximum equals the number of releases, so none is refused even if no waiter has taken a
  // count yet.
  const Owned sem(plat::semaphore_create(0, kReleases));
  ASSERT_NE(sem.get(), nullptr);
  auto acquired = std::make_shared<std::atomic<int>>(0);
  auto timed_out = std::make_shared<std::atomic<int>>(0);
  // Held by pointer because a Worker can be neither copied nor moved.
  std::vector<std::unique_ptr<Worker>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::make_unique<Worker>([h = sem.get(), acquired, timed_out] {
      // One of the four must run into this timeout. It has to outlast the start of all waiters and
      // the releases, which follow at once.
      const std::uint32_t r = plat::wait(h, 1000);
      if (r == plat::kWaitObject0) ++*acquired;
      if (r == plat::kWaitTimeout) ++*timed_out;
    }));
    ASSERT_TRUE(waiters.back()->started());
  }
  for (int i = 0; i < kReleases; ++i) ASSERT_NE(plat::semaphore_release(sem.get()), 0);
  for (auto& w : waiters) ASSERT_TRUE(w->ended_within(5000));
  EXPECT_EQ(*acquired, kReleases);
  // Four waiters and three counts leave one timeout. A wait that ends in any other way raises
  // neither counter, so the two sums would not add up.
  EXPECT_EQ(*timed_out, kWaiters - kReleases);
}

// The cycle thread's use of a semaphore as a lock: try-wait, work, release.
// Lost or doubled counts show in the plain counter, and (under TSan) a
// release that does not order the work before the next take shows as a race.
TEST(PlatformSemaphore, TryWaitAndReleaseExcludeLikeALock) {
  constexpr int kThreads = 4;
  constexpr int kEntries = 25000;
  struct State {
    // Counts the workers alone, as the main thread does not arrive at the gate.
    plctest::StartGate gate{kThreads};
    // One count means unlocked. With a maximum of one, a release by a thread that does not hold
    // the lock is refused instead of letting two threads in.
    Owned sem{plat::semaphore_create(1, 1)};
    long counter = 0;  // guarded by sem only
    std::atomic<int> failed_releases{0};
    std::atomic<int> gave_up{0};
  };
  auto state = std::make_shared<State>();
  ASSERT_NE(state->sem.get(), nullptr);
  {
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < kThreads; ++i) {
      workers.push_back(std::make_unique<Worker>([state] {
        // Tries are budgeted so a lost count ends the loop, not the run.
        long budget = 1000L * kEntries * kThreads;
        state->gate.arrive_and_wait();
        for (int n = 0; n < kEntries; ++n) {
          while (plat::wait(state->sem.get(), 0) != plat::kWaitObject0) {
            // Each thread may fail 1000 * 25,000 * 4 = 100,000,000 tries over its whole run, not
            // per entry.
            if (--budget <= 0) {
              ++state->gave_up;
              return;
            }
            // Lets the holder run, without which a spinning thread could use up its time slice
            // while the lock stays taken.
            plat::yield();
          }
          ++state->counter;
          // Failures are counted here and checked by the main thread once the workers are done.
          if (plat::semaphore_release(state->sem.get()) == 0) ++state->failed_releases;
        }
      }));
      ASSERT_TRUE(workers.back()->started());
    }
    for (auto& w : workers) ASSERT_TRUE(w->ended_within(60000));
  }
  EXPECT_EQ(state->gave_up, 0);
  EXPECT_EQ(state->failed_releases, 0);
  // Takes the lock before reading the plain counter, which orders the read after the last worker's
  // release. It also empties the semaphore, so that the poll below can find a doubled count.
  ASSERT_EQ(plat::wait(state->sem.get(), 0), plat::kWaitObject0);
  // 4 threads with 25,000 entries each give 100,000; overlapping increments would leave less.
  EXPECT_EQ(state->counter, long{kThreads} * kEntries);
  EXPECT_EQ(plat::wait(state->sem.get(), 0), plat::kWaitTimeout) << "a count was doubled";
}

// Releasers racing waiters whose short timeouts keep running out while
// counts arrive: every count a release added is taken once, or still there.
TEST(PlatformSemaphore, TimedWaitersAndReleasersAccountForEveryCount) {
  constexpr int kReleasers = 2;
  constexpr int kWaiters = 3;
  constexpr int kReleasesEach = 3000;
  // Small against five threads, so releasers keep meeting a full semaphore as well as waiters that
  // are timing out.
  constexpr std::int32_t kMaximum = 2;
  struct State {
    plctest::StartGate gate{kReleasers + kWaiters};
    Owned sem{plat::semaphore_create(0, kMaximum)};
    std::atomic<int> released{0}, acquired{0}, unexpected{0};
    std::atomic<bool> stop{false};
  };
  auto state = std::make_shared<State>();
  ASSERT_NE(state->sem.get(), nullptr);
  const auto deadline = Clock::now() + 30s;  // only ends a broken run
  std::vector<std::unique_ptr<Worker>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::make_unique<Worker>([state] {
      state->gate.arrive_and_wait();
      // The flag is read between waits only, so the 1 ms timeout below is also what lets the
      // waiters notice the stop soon.
      while (!state->stop) {
        const std::uint32_t r = plat::wait(state->sem.get(), 1);
        if (r == plat::kWaitObject0) {
          ++state->acquired;
        } else if (r != plat::kWaitTimeout) {
          ++state->unexpected;
          return;
        }
      }
    }));
    ASSERT_TRUE(waiters.back()->started());
  }
  {
    std::vector<std::unique_ptr<Worker>> releasers;
    for (int i = 0; i < kReleasers; ++i) {
      releasers.push_back(std::make_unique<Worker>([state, deadline] {
        state->gate.arrive_and_wait();
        // The header has no increment: n moves on only when a release succeeds, so a release
        // refused because the semaphore is full is tried again.
        for (int n = 0; n < kReleasesEach && Clock::now() < deadline;) {
          if (plat::semaphore_release(state->sem.get()) != 0) {
            ++state->released;
            ++n;
          } else if (plat::last_error() != plat::kErrorTooManyPosts) {
            // Being full is the one failure expected here; any other ends this releaser and fails
            // the test.
            ++state->unexpected;
            return;
          } else {
            // Full: give a waiter the chance to take a count before the next try.
            plat::yield();
          }
        }
      }));
      ASSERT_TRUE(releasers.back()->started());
    }
    // Releasers must finish before the waiters are stopped. With no one taking counts, the
    // semaphore would stay full and they would retry until the deadline.
    for (auto& r : releasers) ASSERT_TRUE(r->ended_within(60000));
  }
  state->stop = true;
  for (auto& w : waiters) ASSERT_TRUE(w->ended_within(5000));

  // Drains what the waiters left. The loop stops after kMaximum + 1 = 3 takes, so a backend that
  // hands out counts without end cannot hold it.
  int left = 0;
  while (left <= kMaximum && plat::wait(state->sem.get(), 0) == plat::kWaitObject0) ++left;
  EXPECT_EQ(state->unexpected, 0);
  EXPECT_EQ(state->released, kReleasers * kReleasesEach);
  // With 6000 releases, acquired plus left must be 6000 too: less means a count was lost in a
  // timeout, more means one was taken twice.
  EXPECT_EQ(state->acquired + left, state->released.load());
}

// ---- Handles ----------------------------------------------------------------

TEST(PlatformHandle, NullHandleIsInvalidForEveryCall) {
  struct Case {
    const char* call;
    std::function<bool()> fails;  // makes the call, true if it reported failure
  };
  const Case cases[] = {
      {"wait", [] { return plat::wait(nullptr, 0) == plat::kWaitFailed; }},
      {"semaphore_release", [] { return plat::semaphore_release(nullptr) == 0; }},
      {"timer_set", [] { return plat::timer_set(nullptr, relative_ms(1), 0) == 0; }},
      {"close", [] { return plat::close(nullptr) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // Without the reset, the first failing call would vouch for all later ones, as they expect the
    // same code.
    plat::set_last_error(0);
    EXPECT_TRUE(c.fails());
    EXPECT_EQ(plat::last_error(), plat::kErrorInvalidHandle);
  }
}

TEST(PlatformHandle, CallOnWrongKindOfObjectIsInvalid) {
  // The semaphore starts empty and the timer unarmed, so a count or an expiry caused by a
  // misdirected call would show in the polls at the end.
  const Owned sem(plat::semaphore_create(0, 1));
  const Owned timer(plat::timer_create(nullptr));
  ASSERT_NE(sem.get(), nullptr);
  ASSERT_NE(timer.get(), nullptr);

  plat::set_last_error(0);
  EXPECT_EQ(plat::semaphore_release(timer.get()), 0);
  EXPECT_EQ(plat::last_error(), plat::kErrorInvalidHandle);

  plat::set_last_error(0);
  EXPECT_EQ(plat::timer_set(sem.get(), relative_ms(1), 0), 0);
  EXPECT_EQ(plat::last_error(), plat::kErrorInvalidHandle);

  // Neither object was touched by the failed calls.
  EXPECT_EQ(plat::wait(sem.get(), 0), plat::kWaitTimeout);
  EXPECT_EQ(plat::wait(timer.get(), 0), plat::kWaitTimeout);
}

// ---- Timer ------------------------------------------------------------------

class PlatformTimer : public testing::Test {
 protected:
  // A fatal failure in SetUp makes the framework skip the test body, so the tests can use timer()
  // unchecked.
  void SetUp() override { ASSERT_NE(timer_.get(), nullptr); }
  plat::Handle timer() const { return timer_.get(); }

 private:
  // Each test gets a new fixture and so a new, unarmed timer. Null asks for one without a name.
  Owned timer_{plat::timer_create(nullptr)};
};

TEST_F(PlatformTimer, UnarmedNeverSignals) {
  EXPECT_EQ(plat::wait(timer(), 0), plat::kWaitTimeout);
  // The longer wait would also catch a timer that fires by itself shortly after creation.
  EXPECT_EQ(plat::wait(timer(), 100), plat::kWaitTimeout);
}

TEST_F(PlatformTimer, NamedTimerWorksLikeUnnamed) {
  const Owned named(plat::timer_create("plat_test_cycle_timer"));
  ASSERT_NE(named.get(), nullptr);
  ASSERT_NE(plat::timer_set(named.get(), relative_ms(1), 0), 0);
  EXPECT_EQ(plat::wait(named.get(), 2000), plat::kWaitObject0);
}

TEST_F(PlatformTimer, OneShotRelativeFiresOnceAfterDue) {
  const auto start = Clock::now();
  ASSERT_NE(plat::timer_set(timer(), relative_ms(150), 0), 0);
  ASSERT_EQ(plat::wait(timer(), 3000), plat::kWaitObject0);
  // Due after 150 ms, but 100 is accepted, as timer and steady clock may round differently.
  EXPECT_GE(ms_since(start), 100);
  // Waits twice the due time. It also shows that the first wait consumed the expiry, since a timer
  // that stayed signalled would succeed here again.
  EXPECT_EQ(plat::wait(timer(), 300), plat::kWaitTimeout) << "one-shot fired twice";
}

TEST_F(PlatformTimer, DueTimesAlreadyReachedFireAtOnce) {
  struct Case {
    const char* what;
    std::int64_t due_100ns;
  };
  // The due times are computed once, before the loop, so "absolute now" is slightly past when its
  // turn comes. The cases share one timer and therefore cover arming it again after an expiry.
  const Case cases[] = {
      {"relative 100 ns", -1},
      {"absolute 0 (1601)", 0},
      {"absolute one hour ago", absolute_now() - 3600LL * 1000 * k100nsPerMs},
      {"absolute now", absolute_now()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    ASSERT_NE(plat::timer_set(timer(), c.due_100ns, 0), 0);
    EXPECT_EQ(plat::wait(timer(), 2000), plat::kWaitObject0);
    EXPECT_LT(ms_since(start), 1000);
    // The successful wait above reset the timer, so nothing is left over for the next case.
    EXPECT_EQ(plat::wait(timer(), 0), plat::kWaitTimeout);
  }
}

TEST_F(PlatformTimer, AbsoluteDueInFutureIsWaitedFor) {
  const auto start = Clock::now();
  // 300 ms is 3,000,000 units, added to the wall clock time.
  ASSERT_NE(plat::timer_set(timer(), absolute_now() + 300 * k100nsPerMs, 0), 0);
  ASSERT_EQ(plat::wait(timer(), 3000), plat::kWaitObject0);
  // The 100 ms of slack cover rounding and small corrections of the wall clock, which sets the due
  // time while the steady clock measures it.
  EXPECT_GE(ms_since(start), 200);
}

TEST_F(PlatformTimer, PeriodicFiresRepeatedly) {
  constexpr int kPeriodMs = 30;
  constexpr int kExpiries = 5;
  const auto start = Clock::now();
  // The first expiry comes after one period. The two arguments differ in unit: the due time is
  // -300,000, the period 30.
  ASSERT_NE(plat::timer_set(timer(), relative_ms(kPeriodMs), kPeriodMs), 0);
  // Five expiries nominally take 150 ms. The check after the loop accepts 30 * 5 * 2 / 3 = 100,
  // enough to catch expiries delivered in a burst.
  for (int i = 0; i < kExpiries; ++i) {
    SCOPED_TRACE(testing::Message() << "expiry " << i);
    ASSERT_EQ(plat::wait(timer(), 2000), plat::kWaitObject0);
  }
  // The last expiry is due kExpiries periods after arming, never sooner.
  EXPECT_GE(ms_since(start), kPeriodMs * kExpiries * 2 / 3);
}

TEST_F(PlatformTimer, MissedPeriodsCoalesceIntoOneExpiry) {
  constexpr int kPeriodMs = 400;
  // The period is long so that the checks after the sleep fit between two expiries, at 800 and
  // 1200 ms.
  ASSERT_NE(plat::timer_set(timer(), relative_ms(kPeriodMs), kPeriodMs), 0);
  std::this_thread::sleep_for(1000ms);  // expiries at 400 and 800 ms pass unseen

  const auto start = Clock::now();
  EXPECT_EQ(plat::wait(timer(), 2000), plat::kWaitObject0);
  // The next expiry is about 200 ms away when the sleep ends, so an answer within 150 ms must come
  // from one already stored.
  EXPECT_LT(ms_since(start), 150) << "a passed expiry must be there at once";
  // One wait has to clear both missed expiries. This poll must run before 1200 ms, when the next
  // one is due.
  EXPECT_EQ(plat::wait(timer(), 0), plat::kWaitTimeout) << "missed expiries were caught up";
  // Picks up the expiry at 1200 ms, which keeps its place in the original schedule.
  EXPECT_EQ(plat::wait(timer(), 2000), plat::kWaitObject0) << "the timer stopped after coalescing";
}

TEST_F(PlatformTimer, RearmWhileWaitingReplacesSchedule) {
  struct Case {
    const char* what;
    std::int64_t first_due_ms, rearm_due_ms;
    std::uint32_t waiter_timeout_ms, expected;
  };
  // "earlier" moves a 10 s due time to 100 ms, which must wake a waiter that is already blocked.
  // "later" moves 400 ms to 10 s; the waiter gives up after 1 s, so if the old schedule survived
  // it would succeed at 400 ms instead of timing out.
  const Case cases[] = {
      {"earlier", 10000, 100, 5000, plat::kWaitObject0},
      {"later", 400, 10000, 1000, plat::kWaitTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(plat::timer_set(timer(), relative_ms(c.first_due_ms), 0), 0);
    auto outcome = std::make_shared<WaitOutcome>();
    Worker waiter([h = timer(), t = c.waiter_timeout_ms, outcome] { wait_and_record(h, t, *outcome); });
    ASSERT_TRUE(waiter.started());
    std::this_thread::sleep_for(50ms);  // let it block on the first schedule
    // Taken before the call, so the time measured from here is not shorter than the real wait for
    // the new due time.
    const auto rearmed_at = Clock::now();
    ASSERT_NE(plat::timer_set(timer(), relative_ms(c.rearm_due_ms), 0), 0);

    ASSERT_TRUE(waiter.ended_within(c.waiter_timeout_ms + 5000));
    EXPECT_EQ(outcome->result, c.expected);
    if (c.expected == plat::kWaitObject0) {
      const auto after_rearm = std::chrono::duration_cast<std::chrono::milliseconds>(
          Clock::time_point(Clock::duration(outcome->ended_at)) - rearmed_at);
      // For the "earlier" case at least 66 of the 100 ms must have passed.
      EXPECT_GE(after_rearm.count(), c.rearm_due_ms * 2 / 3) << "ended before the new due time";
      EXPECT_LT(outcome->elapsed_ms, c.first_due_ms / 2) << "kept the old schedule";
    }
  }
}

// ---- Thread -----------------------------------------------------------------

TEST(PlatformThread, WaitReturnsOnceEntryHasReturned) {
  struct State {
    // Shared by the test and the closure, so the semaphore is closed only when the last of them
    // lets go, even if the test ends first.
    Owned gate{plat::semaphore_create(0, 1)};
    std::atomic<bool> finished{false};
  };
  auto state = std::make_shared<State>();
  ASSERT_NE(state->gate.get(), nullptr);
  Worker worker([state] {
    // The timeout lets the worker end by itself if the test fails before the release.
    plat::wait(state->gate.get(), 5000);
    state->finished = true;
  });
  ASSERT_TRUE(worker.started());

  // The worker is held at the gate, so its handle must not be signalled yet, neither for a poll
  // nor for a real wait.
  EXPECT_EQ(plat::wait(worker.handle(), 0), plat::kWaitTimeout);
  EXPECT_EQ(plat::wait(worker.handle(), 100), plat::kWaitTimeout);
  ASSERT_NE(plat::semaphore_release(state->gate.get()), 0);
  ASSERT_EQ(plat::wait(worker.handle(), 5000), plat::kWaitObject0);
  // Set before the entry returns, so it must be visible once the wait on the thread has succeeded.
  EXPECT_TRUE(state->finished);
  // Unlike a semaphore, a thread handle is not used up by a successful wait. Worker relies on this
  // when its destructor waits after ended_within().
  EXPECT_EQ(plat::wait(worker.handle(), 0), plat::kWaitObject0) << "an ended thread stays signalled";
}

TEST(PlatformThread, EntryReceivesItsArgument) {
  // Static because a lambda passed as a plain function pointer cannot capture a local.
  static std::atomic<void*> seen{nullptr};
  // Clears what an earlier run in the same process left behind.
  seen = nullptr;
  int marker = 0;
  const Owned thread(plat::thread_create(
      [](void* arg) -> std::uint32_t {
        seen = arg;
        return 0;
      },
      &marker));
  ASSERT_NE(thread.get(), nullptr);
  ASSERT_EQ(plat::wait(thread.get(), 5000), plat::kWaitObject0);
  // Compares the address alone. The marker outlives its use because the thread has ended by now.
  EXPECT_EQ(seen.load(), &marker);
}

TEST(PlatformThread, LastErrorIsPerThread) {
  struct State {
    Owned gate{plat::semaphore_create(0, 1)};
    // Starts nonzero, so a worker that did not store its reading cannot pass the check for zero.
    std::atomic<std::uint32_t> initial{0xFFFF}, after{0};
  };
  auto state = std::make_shared<State>();
  ASSERT_NE(state->gate.get(), nullptr);
  // Set before the thread is created: an inherited code would show up as 1234 in the worker.
  plat::set_last_error(1234);
  Worker worker([state] {
    state->initial = plat::last_error();
    plat::set_last_error(42);
    plat::wait(state->gate.get(), 5000);  // main sets its own code meanwhile
    state->after = plat::last_error();
  });
  ASSERT_TRUE(worker.started());
  // Must come before the release. The worker reads its code again after passing the gate, so a
  // shared variable could not hold both 42 and 777 at the end.
  plat::set_last_error(777);
  ASSERT_NE(plat::semaphore_release(state->gate.get()), 0);
  ASSERT_TRUE(worker.ended_within(5000));

  EXPECT_EQ(state->initial, 0u) << "a new thread starts without an error";
  EXPECT_EQ(state->after, 42u);
  // Also shows that the successful release and wait in between left the caller's code alone.
  EXPECT_EQ(plat::last_error(), 777u);
}

// Every backend: CPU 0 and "any CPU" are taken for the calling thread and for
// a thread by its handle; numbers no machine has are refused with
// kErrorInvalidParameter, also left as the last error.
TEST(PlatformThread, CpuRequestsTakeRealCpusAndRefuseOthers) {
  struct Case {
    std::int32_t cpu;
    std::uint32_t result;
  };
  // 0 names the first CPU and -1 lifts the restriction; -2 and 100000 must be refused.
  const Case cases[] = {{0, 0}, {-1, 0}, {-2, plat::kErrorInvalidParameter}, {100000, plat::kErrorInvalidParameter}};
  for (const Case& c : cases) {
    plat::set_last_error(0);
    // A null handle stands for the calling thread here, unlike in the calls that reject it. The
    // result is the error code itself, with 0 for success.
    EXPECT_EQ(plat::thread_set_cpu(nullptr, c.cpu), c.result) << c.cpu;
    // On success this is still the 0 set above; on refusal it must match the returned code.
    EXPECT_EQ(plat::last_error(), c.result) << c.cpu;
  }
  // Makes sure the test thread is not tied to one CPU when it starts the worker.
  ASSERT_EQ(plat::thread_set_cpu(nullptr, -1), 0u);

  struct State {
    Owned gate{plat::semaphore_create(0, 1)};
  };
  auto state = std::make_shared<State>();
  ASSERT_NE(state->gate.get(), nullptr);
  // Stays blocked at the gate, so the handle refers to a running thread during all four requests.
  Worker worker([state] { plat::wait(state->gate.get(), 5000); });
  ASSERT_TRUE(worker.started());
  for (const Case& c : cases) EXPECT_EQ(plat::thread_set_cpu(worker.handle(), c.cpu), c.result) << c.cpu;
  ASSERT_NE(plat::semaphore_release(state->gate.get()), 0);
  ASSERT_TRUE(worker.ended_within(5000));
  EXPECT_EQ(plat::thread_set_cpu(nullptr, 0), 0u);
  // Undoes the pinning from the line above, as later tests run on this same thread.
  EXPECT_EQ(plat::thread_set_cpu(nullptr, -1), 0u);
}

// ---- Critical section ---------------------------------------------------------

class PlatformCriticalSection : public testing::Test {
 protected:
  void SetUp() override { plat::critical_section_init(storage_); }
  // Runs after the test body, whose local Workers have been joined by then, so no thread should
  // still be using the section.
  void TearDown() override { plat::critical_section_delete(storage_); }
  void* cs() { return storage_; }

 private:
  // Raw bytes that the backend turns into its own lock in place. They must be aligned and stay at
  // one address between init and delete.
  alignas(8) unsigned char storage_[plat::kCriticalSectionBytes];
};

TEST_F(PlatformCriticalSection, OwnerReentersAndOthersWaitForLastLeave) {
  plat::critical_section_enter(cs());
  plat::critical_section_enter(cs());  // recursion must not deadlock

  auto entered = std::make_shared<std::atomic<bool>>(false);
  // The worker gets the address of the fixture's storage, not a copy of it.
  Worker other([section = cs(), entered] {
    plat::critical_section_enter(section);
    *entered = true;
    plat::critical_section_leave(section);
  });
  ASSERT_TRUE(other.started());

  // The sleeps give the other thread a chance to enter wrongly. If it is slow to start, a fault
  // could be missed, but a correct backend does not fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(*entered) << "entered while held twice";
  // Two enters need two leaves; after this one the section is still held.
  plat::critical_section_leave(cs());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(*entered) << "entered while still held once";
  plat::critical_section_leave(cs());
  ASSERT_TRUE(other.ended_within(5000));
  EXPECT_TRUE(*entered);
}

TEST_F(PlatformCriticalSection, ExcludesConcurrentIncrements) {
  constexpr int kThreads = 4;
  constexpr int kIncrements = 20000;
  // The section is the only guard of the plain counter.
  auto counter = std::make_shared<long>(0);
  {
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < kThreads; ++i) {
      workers.push_back(std::make_unique<Worker>([section = cs(), counter] {
        for (int n = 0; n < kIncrements; ++n) {
          plat::critical_section_enter(section);
          ++*counter;
          plat::critical_section_leave(section);
        }
      }));
      ASSERT_TRUE(workers.back()->started());
    }
    for (auto& w : workers) ASSERT_TRUE(w->ended_within(20000));
  }
  // The workers are done, but the counter is still read under its guard, which orders the read
  // after their last increments.
  plat::critical_section_enter(cs());
  // 4 * 20,000 = 80,000; a smaller number means that two threads were inside together.
  EXPECT_EQ(*counter, long{kThreads} * kIncrements);
  plat::critical_section_leave(cs());
}

// ---- Compare-exchange ---------------------------------------------------------

TEST(PlatformCompareExchange, StoresOnlyOnMatchAndReturnsPrevious) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    std::int32_t initial, exchange, comparand, after;
  };
  const Case cases[] = {
      {5, 7, 5, 7},          // match: stored
      {5, 7, 4, 5},          // mismatch: unchanged
      {5, 7, 7, 5},          // comparand equal to exchange, not to target
      {0, 0, 0, 0},          // match with no change
      {-1, 1, -1, 1},        // negative values compared as signed
      {kMin, kMax, kMin, kMax},
      {kMax, kMin, kMin, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "initial=" << c.initial << " exchange=" << c.exchange
                                    << " comparand=" << c.comparand);
    std::int32_t target = c.initial;
    // The arguments are target, new value, expected value. The old value comes back in both cases,
    // so a caller knows the store happened when the result equals the comparand. {5, 7, 4} returns
    // 5 and leaves 5.
    EXPECT_EQ(plat::compare_exchange32(&target, c.exchange, c.comparand), c.initial);
    EXPECT_EQ(target, c.after);
  }
}

TEST(PlatformCompareExchange, ConcurrentIncrementsAreNotLost) {
  constexpr int kThreads = 4;
  constexpr int kIncrements = 20000;
  // A plain integer, so while the workers run it may be touched through compare_exchange32 only.
  auto target = std::make_shared<std::int32_t>(0);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < kThreads; ++i) {
    workers.push_back(std::make_unique<Worker>([target] {
      // Retries are budgeted so a broken exchange ends the loop, not the run.
      long budget = 100L * kIncrements * kThreads;
      for (int n = 0; n < kIncrements && budget > 0; ++n) {
        // Swapping 0 for 0 changes nothing whatever the target holds, and returns its current
        // value.
        std::int32_t seen = plat::compare_exchange32(target.get(), 0, 0);  // atomic read
        // The budget of 100 * 20,000 * 4 = 8,000,000 tries is shared by all increments of one
        // thread.
        while (--budget > 0) {
          // Stores seen + 1 only if no other thread has changed the target since it was read.
          const std::int32_t previous = plat::compare_exchange32(target.get(), seen + 1, seen);
          if (previous == seen) break;
          // The failed exchange has already returned the newer value, so the next try needs no
          // separate read.
          seen = previous;
        }
      }
    }));
    ASSERT_TRUE(workers.back()->started());
  }
  for (auto& w : workers) ASSERT_TRUE(w->ended_within(20000));
  EXPECT_EQ(plat::compare_exchange32(target.get(), 0, 0), kThreads * kIncrements);
}

// ---- Clocks and the call table ------------------------------------------------

TEST(PlatformClock, WallClockMatchesSystemTime) {
  for (int i = 0; i < 50; ++i) {
    // Filled with values no clock returns, so a call that writes nothing fails the range check on
    // millis.
    plat::WallClock now{-1, 0xFFFF};
    plat::wall_clock(&now);
    const std::time_t reference = std::time(nullptr);
    const auto reference_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    ASSERT_LE(now.millis, 999);
    // Two seconds of tolerance, since the readings are taken one after the other and may fall on
    // either side of a full second.
    ASSERT_LE(std::abs(static_cast<std::int64_t>(now.seconds) - static_cast<std::int64_t>(reference)), 2);
    // Joins both fields into one number, so 12 s and 345 ms become 12,345, and is widened first so
    // that the product cannot overflow.
    const std::int64_t wall_ms = std::int64_t{now.seconds} * 1000 + now.millis;
    ASSERT_LE(std::abs(wall_ms - static_cast<std::int64_t>(reference_ms)), 2000);
    std::this_thread::sleep_for(3ms);  // sample different milliseconds
  }
}

// The request succeeds, and with it a 1 ms periodic timer runs at whole
// milliseconds: 100 expiries take about 100 ms, where the default 15.6 ms
// resolution would need over 1.5 s.
TEST(PlatformClock, TimerResolutionRequestSucceedsAndMillisecondPeriodsHold) {
  // Zero is success for this call, whereas timer_set below reports success with a nonzero value.
  ASSERT_EQ(plat::time_begin_period(1), 0u);
  const plat::Handle timer = plat::timer_create(nullptr);
  ASSERT_NE(timer, nullptr);
  const auto start = std::chrono::steady_clock::now();
  // First due after -10,000 units, which is 1 ms, then every 1 ms.
  ASSERT_NE(plat::timer_set(timer, -10000, 1), 0);
  // The loop ends at the first wait that fails, so a dead timer costs a single 2 s timeout instead
  // of a hundred.
  int expiries = 0;
  while (expiries < 100 && plat::wait(timer, 2000) == plat::kWaitObject0) ++expiries;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Closed before the checks, and after the elapsed time has been taken.
  plat::close(timer);
  EXPECT_EQ(expiries, 100);
  // The slack above 100 ms allows for periods lost when this thread wakes late, since missed
  // expiries merge into one. It stays below the 1560 ms that 100 steps of 15.6 ms would take.
  EXPECT_LT(elapsed, 1200ms) << "1 ms periods were not honoured";
}

// Buffered files: what the retain store needs of them, on every backend.
TEST(PlatformFile, WriteSeekReadRenameOverAnExistingFileAndRemove) {
  const char* const a = "platform_file_test.a";
  const char* const b = "platform_file_test.b";
  // Removes what an aborted run may have left. The results are ignored because normally there is
  // nothing to remove.
  plat::file_remove(a);
  plat::file_remove(b);
  EXPECT_EQ(plat::file_open(a, "rb"), nullptr) << "no such file yet";

  plat::File f = plat::file_open(a, "wb+");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(plat::file_write("hello world", 11, f), 11u);
  // Goes back over bytes 6 to 10, so "world" is overwritten in place and the length stays 11.
  EXPECT_EQ(plat::file_seek(f, 6, SEEK_SET), 0);
  EXPECT_EQ(plat::file_write("WORLD", 5, f), 5u);
  // The position is 11, right behind the overwritten word, so the last write makes the file 12
  // bytes long.
  EXPECT_EQ(plat::file_seek(f, 0, SEEK_END), 0);
  EXPECT_EQ(plat::file_write("!", 1, f), 1u);
  EXPECT_EQ(plat::file_flush(f), 0);
  EXPECT_EQ(plat::file_close(f), 0);

  // Gives the rename a target with other content. Reading "old" from it later would mean that it
  // was not replaced.
  plat::File other = plat::file_open(b, "wb+");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(plat::file_write("old", 3, other), 3u);
  EXPECT_EQ(plat::file_close(other), 0);
  EXPECT_EQ(plat::file_rename(a, b), 0) << "rename replaces an existing file";
  EXPECT_EQ(plat::file_open(a, "rb"), nullptr);

  f = plat::file_open(b, "rb");
  ASSERT_NE(f, nullptr);
  // Zeroed because the read delivers 12 bytes without a terminator; the remaining zeros end the
  // string for the comparison.
  char text[32] = {};
  EXPECT_EQ(plat::file_read(text, sizeof text, f), 12u);
  EXPECT_STREQ(text, "hello WORLD!");
  // Zero bytes, not an error value, is how the end of the file is reported.
  EXPECT_EQ(plat::file_read(text, sizeof text, f), 0u) << "end of file";
  EXPECT_EQ(plat::file_close(f), 0);
  EXPECT_EQ(plat::file_remove(b), 0);
  EXPECT_NE(plat::file_remove(b), 0) << "already gone";
  EXPECT_NE(plat::file_rename(a, b), 0) << "nothing to rename";
}

// Restores the live call table however the test ends.
class TableGuard {
 public:
  // Copies the whole native table back, so a test may replace any number of entries.
  ~TableGuard() { plat::syscalls() = plat::native_syscalls(); }
};

TEST(PlatformSyscalls, LiveTableStartsNativeAndRoutesCalls) {
  // A reference to the native table itself, which is compared with the live one before, during and
  // after the replacement.
  const plat::Syscalls& native = plat::native_syscalls();
  EXPECT_EQ(plat::syscalls().wait, native.wait);
  EXPECT_EQ(plat::syscalls().semaphore_create, native.semaphore_create);
  EXPECT_EQ(plat::syscalls().timer_set, native.timer_set);
  EXPECT_EQ(plat::syscalls().wall_clock, native.wall_clock);

  // Static because the replacement must convert to a plain function pointer and so cannot capture.
  static plat::Handle seen_handle;
  static std::uint32_t seen_timeout;
  seen_handle = nullptr;
  seen_timeout = 0;
  // Starts with one count, which the last wait uses to tell whether the replacement reached the
  // real semaphore.
  const Owned sem(plat::semaphore_create(1, 1));
  ASSERT_NE(sem.get(), nullptr);
  {
    // Declared before the entry is replaced and inside its own block, so the table is native again
    // for the checks below and when sem is closed.
    TableGuard guard;
    plat::syscalls().wait = [](plat::Handle h, std::uint32_t timeout_ms) -> std::uint32_t {
      seen_handle = h;
      seen_timeout = timeout_ms;
      return plat::kWaitFailed;
    };
    EXPECT_EQ(plat::wait(sem.get(), 77), plat::kWaitFailed);
    EXPECT_EQ(seen_handle, sem.get());
    EXPECT_EQ(seen_timeout, 77u);
    // Shows that the live table is a separate copy. If the two were the same object, the guard
    // would have nothing to restore from.
    EXPECT_NE(plat::native_syscalls().wait, plat::syscalls().wait) << "native table was changed";
  }
  EXPECT_EQ(plat::syscalls().wait, native.wait);
  EXPECT_EQ(plat::wait(sem.get(), 0), plat::kWaitObject0) << "the fake took the count";
}

}  // namespace
