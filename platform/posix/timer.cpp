// Waitable timer. The cycle thread sleeps on one every cycle, so its
// waiters never take the slot lock: they read the schedule lock-free and
// sleep in one futex call up to the absolute monotonic deadline (see "Timer
// word"); re-arms and closes, which hold the slot lock among themselves,
// end such a sleep through the futex word.

#include "platform/posix/posix_handles.h"

#include <sys/prctl.h>

#include <algorithm>

namespace plat::posix {
namespace {

// ---- Timer word --------------------------------------------------------------
//
// word = schedule << 42 | kTimerClosed | kTimerOwed | consumed.
// `schedule` numbers the arming in force (22 bits, wrapping; it runs on
// across reuses of the slot, so a stale word never matches a new one);
// its record in schedules (common/two_records.h) holds that arming's first
// expiry and period, on the monotonic clock. `consumed` counts the
// expiries of this arming that a wait has taken: expiry n is due at
// first + n * period. kTimerOwed is an expiry left from the previous
// arming, which the next wait takes first.
//
// A waiter reads `wake`, the word, the schedule it names, then checks
// `owner`; with all that consistent it either takes an expiry with one
// CAS on the word (all expiries due by now count as one: missed periods
// coalesce) or sleeps in one futex call on `wake` up to the next
// deadline, as an absolute CLOCK_MONOTONIC time, and then reads everything
// again. It never takes a lock and never waits for a host thread: a re-arm
// in progress writes the other schedule record, so the one the word names
// stays whole; a record overwritten under the reader fails its tag check,
// and then a newer arming has already been published, so the retry is
// bounded by the re-arms that completed meanwhile.
//
// A re-arm (under the slot lock) writes the next record, tags it, then
// moves the word to it with a CAS that turns an expiry due and not taken
// under the old arming into kTimerOwed, bumps `wake` and wakes every
// sleeper. The CAS settles the race with a waiter taking that expiry at the
// same moment: exactly one of them wins it. Close clears `owner`, then
// sets kTimerClosed, then wakes; create writes the word and the record and
// sets `owner` last. A waiter that found `owner` its own after
// reading the word therefore read this timer's word, not a later one's.
// No wake-up is lost, by the argument given for the semaphore word: the
// waiter reads `wake` before the word, the writer writes the word
// before bumping `wake`.

constexpr unsigned kScheduleShift = 42;
constexpr std::uint64_t kConsumedMask = (std::uint64_t{1} << 40) - 1;  // 2^40 ms: 34 years
constexpr std::uint64_t kTimerOwed = std::uint64_t{1} << 40;
constexpr std::uint32_t kScheduleMask = (std::uint32_t{1} << 22) - 1;

std::uint32_t schedule_of(std::uint64_t word) { return static_cast<std::uint32_t>(word >> kScheduleShift); }
std::uint64_t consumed_of(std::uint64_t word) { return word & kConsumedMask; }

}  // namespace

namespace {

struct ScheduleView {
  bool armed;
  std::int64_t first_ns;
  std::int64_t period_ns;

  // How many expiries are due by `now`.
  std::uint64_t due_by(std::int64_t now) const {
    if (!armed || now < first_ns) return 0;
    if (period_ns == 0) return 1;
    const std::uint64_t due = static_cast<std::uint64_t>((now - first_ns) / period_ns) + 1;
    return std::min(due, kConsumedMask);
  }
  // The deadline of expiry `n`, or kNever.
  std::int64_t deadline_of(std::uint64_t n) const {
    if (!armed) return kNever;
    if (period_ns == 0) return n == 0 ? first_ns : kNever;
    if (n > static_cast<std::uint64_t>((kNever - first_ns) / period_ns)) return kNever;
    return first_ns + static_cast<std::int64_t>(n) * period_ns;
  }
};

// The record the word names; false if it was overwritten while we read it.
bool read_schedule(const TimerSlot& s, std::uint64_t word, ScheduleView* out) {
  plc::TwoRecords<3>::Values values;
  const bool whole = s.schedules.read(schedule_of(word), &values);
  *out = ScheduleView{values[0] != 0, values[1], values[2]};
  return whole;
}

// Writes the record for `schedule`. Caller holds the slot lock; the record
// is not the one the word names, so no reader trusts it until the tag is set.
void write_schedule(TimerSlot& s, std::uint32_t schedule, const ScheduleView& v) {
  s.schedules.write(schedule, {v.armed ? 1 : 0, v.first_ns, v.period_ns});
}

// Waits call timer_set's request for a fine timer resolution into effect on
// their own thread: only the thread that sleeps on the timer, the cycle
// thread, gets the smallest timer slack, and only once.
std::atomic<bool> g_fine_resolution{false};
thread_local bool t_fine_slack = false;

void apply_timer_slack() {
  if (t_fine_slack || !g_fine_resolution.load(std::memory_order_relaxed)) return;
  t_fine_slack = true;
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // 1 ns; 0 would mean "the default"
}

void futex_wait_until(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::int64_t deadline_ns) {
  timespec until{};
  const timespec* timeout = nullptr;
  if (deadline_ns != kNever) {
    until.tv_sec = static_cast<time_t>(deadline_ns / 1000000000);
    until.tv_nsec = static_cast<long>(deadline_ns % 1000000000);
    timeout = &until;
  }
  // The bitset form takes an absolute CLOCK_MONOTONIC time: no drift, and
  // no clock read to turn the deadline into a relative one.
  syscall(SYS_futex, futex_address(word), FUTEX_WAIT_BITSET_PRIVATE, expected, timeout, nullptr,
          FUTEX_BITSET_MATCH_ANY);
}


// 100 ns units from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kEpochDelta100ns = 116444736000000000LL;
// About a century; longer delays are clamped so no deadline arithmetic overflows.
constexpr std::int64_t kMaxDelay100ns = 100LL * 365 * 24 * 3600 * 10000000;

// First expiry on the monotonic clock, in ns. An absolute due time is
// measured against the real-time clock once, here; later changes of the
// system time do not move it.
std::int64_t first_deadline_ns(std::int64_t due_100ns) {
  const std::int64_t now = monotonic_now_ns();
  std::int64_t delay;
  if (due_100ns < 0) {
    delay = due_100ns < -kMaxDelay100ns ? kMaxDelay100ns : -due_100ns;
  } else {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const std::int64_t now_100ns =
        static_cast<std::int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + kEpochDelta100ns;
    delay = std::clamp<std::int64_t>(due_100ns - now_100ns, 0, kMaxDelay100ns);
  }
  return now + delay * 100;
}

}  // namespace

// Waits for an expiry of a timer; lock-free, see "Timer word". Missed
// expiries collapse into the one taken; the next deadline is the first
// point of the period grid after now, so ticks are dropped, never caught up.
std::uint32_t timer_wait(TimerSlot& s, std::uintptr_t generation, std::uint32_t timeout_ms) {
  apply_timer_slack();
  const std::int64_t limit = deadline_after_ms(timeout_ms);
  for (;;) {
    const std::uint32_t seq = s.wake.load();
    std::uint64_t word = s.word.load();
    ScheduleView v{};
    const bool whole = read_schedule(s, word, &v);
    if (s.owner.load() != owner_of(generation) || (word & kTimerClosed) != 0) {
      return fail(kErrorInvalidHandle, kWaitFailed);
    }
    if (!whole) continue;  // a newer arming has been published: read that one

    const std::int64_t now = monotonic_now_ns();
    const std::uint64_t consumed = consumed_of(word);
    const std::uint64_t due = v.due_by(now);
    if ((word & kTimerOwed) != 0 || due > consumed) {
      const std::uint64_t taken =
          (word & kTimerOwed) != 0 ? word & ~kTimerOwed : (word & ~kConsumedMask) | due;
      if (s.word.compare_exchange_strong(word, taken)) return kWaitObject0;
      continue;  // another waiter took it, or the timer was re-armed or closed
    }
    if (now >= limit) return kWaitTimeout;
    // One system call: it returns at the deadline, or earlier when a re-arm
    // or a close bumps `wake`; either way the loop reads it all again.
    futex_wait_until(s.wake, seq, std::min(v.deadline_of(consumed), limit));
  }
}

void wake_timer_sleepers(TimerSlot& s) {
  s.wake.fetch_add(1);  // as for semaphores
  futex_wake(s.wake, INT_MAX);
}

// `name` is accepted for the kernel's signature; our timers are never shared
// by name.
Handle timer_create(const char* /*name*/) {
  return open_slot<TimerSlot>([](TimerSlot& s) {
    // The schedule number runs on from the slot's last timer: see "Timer word".
    const std::uint32_t schedule = (schedule_of(s.word.load()) + 1) & kScheduleMask;
    write_schedule(s, schedule, ScheduleView{false, 0, 0});
    s.word.store(std::uint64_t{schedule} << kScheduleShift);
    s.owner.store(owner_of(s.generation));  // last: the timer is live from here on
  });
}

std::int32_t timer_set(Handle timer, std::int64_t due_100ns, std::int32_t period_ms) {
  // Any handle we handed out gets its period checked; one of another kind
  // then fails as a stale one does.
  const Kind kind = kind_of(timer);
  if (kind == Kind::kNone) return fail(kErrorInvalidHandle, 0);
  if (period_ms < 0) return fail(kErrorInvalidParameter, 0);
  const Ref<TimerSlot> r = find<TimerSlot>(timer);
  if (!r.slot) return fail(kErrorInvalidHandle, 0);
  const ScheduleView next{true, first_deadline_ns(due_100ns), std::int64_t{period_ms} * 1000000};

  // The lock orders re-arms and closes among themselves; waiters never take it.
  TimerSlot& s = *r.slot;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!live(s, r.generation)) return fail(kErrorInvalidHandle, 0);
    std::uint64_t word = s.word.load();
    ScheduleView old{};
    read_schedule(s, word, &old);  // whole: only writers change it, and we hold the lock
    const std::uint32_t schedule = (schedule_of(word) + 1) & kScheduleMask;
    write_schedule(s, schedule, next);
    for (;;) {
      // An expiry already due under the old schedule stays owed to the next waiter.
      const bool owed = (word & kTimerOwed) != 0 || old.due_by(monotonic_now_ns()) > consumed_of(word);
      const std::uint64_t armed = std::uint64_t{schedule} << kScheduleShift | (owed ? kTimerOwed : 0);
      if (s.word.compare_exchange_strong(word, armed)) break;
    }
  }
  // Waiters re-plan against the new schedule. Outside the lock, and safe
  // even if a close and a reuse of the slot came in between: a wake-up too
  // many only makes a waiter read its word again.
  wake_timer_sleepers(s);
  return 1;
}

// Linux sleeps are already finer than 1 ms; what delays our wake-ups is the
// timer slack (50 us by default). The request is process-wide, as the
// kernel's is; each thread that then waits on a timer sets its own slack to
// the minimum on its first wait (see apply_timer_slack), so the caller's
// slack stays as it was.
std::uint32_t time_begin_period(std::uint32_t /*ms*/) {
  g_fine_resolution.store(true, std::memory_order_relaxed);
  return 0;
}

}  // namespace plat::posix
