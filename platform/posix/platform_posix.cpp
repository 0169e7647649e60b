// POSIX backend of the platform seam (platform/platform.h) for Linux.
//
//   1. Handle table   slots that hold every object we hand out, growing on
//                     demand in chunks that never move or go away; a handle
//                     carries its slot's generation, so closed or stale
//                     handles are caught and never reach freed memory.
//   2. Objects        counting semaphore, waitable timer and thread, plus the
//                     wait and close shared by all of them.
//   3. Plain calls    last error, yield, timer resolution, wall clock.
//   4. Tables         native_syscalls() and its live copy syscalls().
//   5. Critical section and compare-exchange.
//
// Each slot has its own mutex and condition variable. A slot lock is only
// ever held for a few field updates or inside the condition-variable wait.
//
// Semaphores are the exception: the cycle thread try-waits and releases them
// every cycle and must never block on a lock, so their count lives in one
// atomic word and sleeping waiters park on a futex (see "Semaphore word").
// Try-wait and release of a live semaphore never take the slot lock, also
// while host threads sleep on it; only create and close do.
//
// The timer is the other exception: the cycle thread sleeps on it every
// cycle, so its waiters never take the slot lock either. They read the
// schedule lock-free and sleep in one futex call up to the absolute
// monotonic deadline (see "Timer word"); re-arms and closes, which hold the
// slot lock among themselves, end such a sleep through the futex word.

#include "platform/platform.h"
#include "platform/posix/posix_handles.h"
#include "platform/stdio_files.h"

#include <fcntl.h>
#include <link.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <new>

namespace plat {
namespace {

using Clock = std::chrono::steady_clock;

thread_local std::uint32_t t_last_error = 0;

template <typename R>
R fail(std::uint32_t code, R result) {
  t_last_error = code;
  return result;
}

// ---- 1. Handle table --------------------------------------------------------

// Handle value = generation << kSlotBits | slot index. Generations start at 1,
// so no valid handle is null. With 64-bit pointers the generation has 40
// bits and never wraps in practice; with 32-bit pointers the handle holds
// a 16-bit index and a 16-bit generation, so a stale handle can match again
// only after its slot has been reused 65,535 times (slots are still never
// freed, so even then it touches no freed memory).
constexpr bool kWideHandles = sizeof(std::uintptr_t) >= 8;
constexpr unsigned kSlotBits = kWideHandles ? 24 : 16;
constexpr std::uintptr_t kIndexMask = (std::uintptr_t{1} << kSlotBits) - 1;
constexpr std::uintptr_t kMaxGeneration = UINTPTR_MAX >> kSlotBits;

// Chunk c holds kFirstChunk << c slots: the first, static, serves the
// usual few handles without any allocation; each later one doubles the
// table when a creation finds no free slot. Slots never move, so a handle
// stays a plain index and lookups take no lock.
constexpr std::size_t kFirstChunk = 1024;
constexpr unsigned kChunks = kWideHandles ? 14 : 6;
// 16,776,192 slots with 64-bit handles, 64,512 with 32-bit ones.
constexpr std::size_t kMaxSlots = kFirstChunk * ((std::size_t{1} << kChunks) - 1);
static_assert(kMaxSlots - 1 <= kIndexMask);
constexpr std::uint32_t kNoSlot = UINT32_MAX;

enum class Kind { kFree, kSemaphore, kTimer, kThread };

struct Slot {
  std::mutex mutex;
  std::condition_variable changed;  // count, schedule, end of thread or close
  std::uintptr_t generation = 1;    // of the live handle, or of the next one
  Kind kind = Kind::kFree;

  // Semaphore, read and written without the lock (see "Semaphore word").
  std::atomic<std::uint64_t> sem_word{0};      // tag, live bit and count
  std::atomic<std::uint32_t> sem_maximum{0};   // fixed while the semaphore lives
  std::atomic<std::uint32_t> sem_wake{0};      // futex word: bumped to wake sleepers
  std::atomic<std::uint32_t> sem_sleepers{0};  // waiters that may be about to sleep

  // Timer, read by waiters without the lock (see "Timer word"); written
  // by create, re-arm and close under the lock.
  std::atomic<std::uint64_t> timer_word{0};        // schedule, closed, owed, consumed
  std::atomic<std::uintptr_t> timer_owner{0};      // handle generation of the live timer, or 0
  std::atomic<std::uint32_t> timer_wake{0};        // futex word: bumped by re-arm and close
  struct Schedule {                                // one arming; two, so one stays readable
    std::atomic<std::uint32_t> tag{0};             // schedule number it holds; kNoSchedule while written
    std::atomic<std::int64_t> first_ns{0};         // monotonic time of expiry 0
    std::atomic<std::int64_t> period_ns{0};        // 0: one-shot
    std::atomic<bool> armed{false};
  } schedules[2];

  pthread_t thread{};  // thread
  bool finished = false;

  std::uint32_t next_free = kNoSlot;  // free list link; guarded by the table's free_mutex
};

struct Table {
  Slot first[kFirstChunk];
  std::atomic<Slot*> chunks[kChunks] = {};
  std::atomic<std::size_t> slot_count{kFirstChunk};  // published after the chunk it covers
  std::mutex free_mutex;  // guards the free list and growth; never nested in a slot lock
  std::uint32_t free_head = 0;
  std::size_t open = 0;          // handles handed out and not yet closed
  std::size_t limit = kMaxSlots;  // tests may lower it

  Table() {
    chunks[0].store(first, std::memory_order_relaxed);
    for (std::size_t i = 0; i < kFirstChunk; ++i) {
      first[i].next_free = i + 1 < kFirstChunk ? static_cast<std::uint32_t>(i + 1) : kNoSlot;
    }
  }

  static unsigned chunk_of(std::size_t index) {
    return static_cast<unsigned>(std::bit_width(index / kFirstChunk + 1) - 1);
  }
  static std::size_t chunk_start(unsigned chunk) { return kFirstChunk * ((std::size_t{1} << chunk) - 1); }

  // The slot of a valid index, without a lock.
  Slot& at(std::size_t index) {
    const unsigned c = chunk_of(index);
    return chunks[c].load(std::memory_order_acquire)[index - chunk_start(c)];
  }
  std::size_t index_of(const Slot& s) {
    for (unsigned c = 0; c < kChunks; ++c) {
      Slot* chunk = chunks[c].load(std::memory_order_acquire);
      const std::size_t size = kFirstChunk << c;
      if (chunk != nullptr && &s >= chunk && &s < chunk + size) return chunk_start(c) + (&s - chunk);
    }
    return kNoSlot;  // not reached: every slot lives in a chunk
  }

  // Adds the next chunk to the free list. Caller holds free_mutex. Only
  // creations come here, never the cycle's calls.
  std::uint32_t grow() {
    const std::size_t count = slot_count.load(std::memory_order_relaxed);
    const unsigned c = chunk_of(count);
    if (count >= kMaxSlots || c >= kChunks) return kErrorNoSystemResources;
    const std::size_t size = kFirstChunk << c;
    Slot* chunk = new (std::nothrow) Slot[size];
    if (chunk == nullptr) return kErrorNotEnoughMemory;
    for (std::size_t i = 0; i < size; ++i) {
      chunk[i].next_free = i + 1 < size ? static_cast<std::uint32_t>(count + i + 1) : free_head;
    }
    free_head = static_cast<std::uint32_t>(count);
    chunks[c].store(chunk, std::memory_order_release);
    slot_count.store(count + size, std::memory_order_release);
    return 0;
  }
};

// Never destroyed: a detached thread may still reach its slot while the
// process runs its exit handlers. Static storage rather than the heap, so
// unloading the library leaves nothing behind for a leak checker; grown
// chunks stay reachable from it.
Table& table() {
  alignas(Table) static unsigned char storage[sizeof(Table)];
  static Table* const instance = new (storage) Table;
  return *instance;
}

struct Ref {
  Slot* slot;  // null for a value we never hand out
  std::uintptr_t generation;
};

Ref decode(Handle h) {
  const auto value = reinterpret_cast<std::uintptr_t>(h);
  const std::uintptr_t generation = value >> kSlotBits;
  const std::size_t index = value & kIndexMask;
  Table& t = table();
  if (generation == 0 || index >= t.slot_count.load(std::memory_order_acquire)) return {nullptr, 0};
  return {&t.at(index), generation};
}

// Caller holds s.mutex.
bool live(const Slot& s, std::uintptr_t generation, Kind kind) {
  return s.generation == generation && s.kind == kind;
}
bool live(const Slot& s, std::uintptr_t generation) {
  return s.generation == generation && s.kind != Kind::kFree;
}

// ---- Semaphore word ----------------------------------------------------------
//
// sem_word = tag << 32 | kLive | count. The tag is the low 32 bits of the
// generation of the semaphore's handle; kLive is set only while the slot
// holds a live semaphore. A handle owns the word when its tag matches and
// kLive is set, so after a close (kLive cleared, tag moved on to the next
// generation) and after any reuse of the slot, a stale handle's try-wait or
// release fails. Tags repeat only after 2^32 reuses of one slot, which no
// holder of a stale handle lives to see.
//
// Try-wait and release are CAS loops on sem_word. Waiters that must sleep
// park on the futex word sem_wake:
//
//   waiter:   ++sleepers; loop { seq = wake; try-take -> --sleepers, done
//             | futex_wait(wake, seq) }
//   releaser: count++ (CAS); if (sleepers > 0) { ++wake; futex_wake(1) }
//
// No wake-up is lost: the waiter writes sleepers then reads the word, the
// releaser writes the word then reads sleepers, all seq_cst, so at least one
// of them sees the other's write. Either the waiter finds the count, or the
// releaser sees the sleeper and bumps wake after the waiter read seq; then
// the waiter's futex_wait either finds wake != seq and returns at once, or
// is already queued and gets the futex_wake. A woken waiter always retries
// the take before it may give up on its timeout, so a count it was woken for
// is never left behind while others sleep. Close clears kLive, bumps wake
// and wakes everyone before the slot can be reused; from then on no stale
// waiter can fall asleep (its seq is old, or it reads the dead word), so
// every thread queued on the futex belongs to the live semaphore.
//
// sleepers and wake are never reset: a stale waiter's late decrement stays
// balanced, and at worst causes one spurious futex_wake.

constexpr std::uint64_t kLive = std::uint64_t{1} << 31;
constexpr std::uint64_t kCountMask = kLive - 1;  // counts fit: maximum <= INT32_MAX

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "futex word must be plain 32 bits");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

std::uint64_t tag_of(std::uintptr_t generation) {
  return std::uint64_t{static_cast<std::uint32_t>(generation)} << 32;
}
bool owns(std::uint64_t word, std::uintptr_t generation) {
  return (word & ~kCountMask) == (tag_of(generation) | kLive);
}

enum class Take { kAcquired, kEmpty, kGone };

Take try_take(Slot& s, std::uintptr_t generation) {
  std::uint64_t word = s.sem_word.load();
  for (;;) {
    if (!owns(word, generation)) return Take::kGone;
    if ((word & kCountMask) == 0) return Take::kEmpty;
    if (s.sem_word.compare_exchange_weak(word, word - 1)) return Take::kAcquired;
  }
}

// The futex calls only park and wake; every fact is read from the atomics.
std::uint32_t* futex_address(std::atomic<std::uint32_t>& word) {
  return reinterpret_cast<std::uint32_t*>(&word);
}
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* relative) {
  syscall(SYS_futex, futex_address(word), FUTEX_WAIT_PRIVATE, expected, relative, nullptr, 0);
}
void futex_wake(std::atomic<std::uint32_t>& word, int waiters) {
  syscall(SYS_futex, futex_address(word), FUTEX_WAKE_PRIVATE, waiters, nullptr, nullptr, 0);
}

// ---- Timer word --------------------------------------------------------------
//
// timer_word = schedule << 42 | kTimerClosed | kTimerOwed | consumed.
// `schedule` numbers the arming in force (22 bits, wrapping; it runs on
// across reuses of the slot, so a stale word never matches a new one);
// schedules[schedule & 1] holds that arming's first expiry and period, on the
// monotonic clock. `consumed` counts the expiries of this arming that a wait
// has taken: expiry n is due at first + n * period. kTimerOwed is an expiry
// left from the previous arming, which the next wait takes first.
//
// A waiter reads timer_wake, the word, the schedule it names, then checks
// timer_owner; with all that consistent it either takes an expiry with one
// CAS on the word (all expiries due by now count as one: missed periods
// coalesce) or sleeps in one futex call on timer_wake up to the next
// deadline, as an absolute CLOCK_MONOTONIC time, and then reads everything
// again. It never takes a lock and never waits for a host thread: a re-arm
// in progress writes the other schedule record, so the one the word names
// stays whole; a record overwritten under the reader fails its tag check,
// and then a newer arming has already been published, so the retry is
// bounded by the re-arms that completed meanwhile.
//
// A re-arm (under the slot lock) writes the next record, tags it, then
// moves the word to it with a CAS that turns an expiry due and not taken
// under the old arming into kTimerOwed, bumps timer_wake and wakes every
// sleeper. The CAS settles the race with a waiter taking that expiry at the
// same moment: exactly one of them wins it. Close clears timer_owner, then
// sets kTimerClosed, then wakes; create writes the word and the record and
// sets timer_owner last. A waiter that found timer_owner its own after
// reading the word therefore read this timer's word, not a later one's.
// No wake-up is lost, by the argument given for the semaphore word: the
// waiter reads timer_wake before the word, the writer writes the word
// before bumping timer_wake.

constexpr unsigned kScheduleShift = 42;
constexpr std::uint64_t kConsumedMask = (std::uint64_t{1} << 40) - 1;  // 2^40 ms: 34 years
constexpr std::uint64_t kTimerOwed = std::uint64_t{1} << 40;
constexpr std::uint64_t kTimerClosed = std::uint64_t{1} << 41;
constexpr std::uint32_t kScheduleMask = (std::uint32_t{1} << 22) - 1;
constexpr std::uint32_t kNoSchedule = 0xFFFFFFFFu;  // tag of a record being written

std::uint32_t schedule_of(std::uint64_t word) { return static_cast<std::uint32_t>(word >> kScheduleShift); }
std::uint64_t consumed_of(std::uint64_t word) { return word & kConsumedMask; }

std::int64_t monotonic_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

constexpr std::int64_t kNever = INT64_MAX;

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
bool read_schedule(const Slot& s, std::uint64_t word, ScheduleView* out) {
  const std::uint32_t schedule = schedule_of(word);
  const Slot::Schedule& r = s.schedules[schedule & 1];
  out->first_ns = r.first_ns.load(std::memory_order_acquire);
  out->period_ns = r.period_ns.load(std::memory_order_acquire);
  out->armed = r.armed.load(std::memory_order_acquire);
  return r.tag.load(std::memory_order_acquire) == schedule;
}

// Writes the record for `schedule`. Caller holds the slot lock; the record
// is not the one the word names, so no reader trusts it until the tag is set.
void write_schedule(Slot& s, std::uint32_t schedule, const ScheduleView& v) {
  Slot::Schedule& r = s.schedules[schedule & 1];
  r.tag.store(kNoSchedule, std::memory_order_relaxed);
  // Release stores: a reader that sees any of them also sees the tag cleared.
  r.first_ns.store(v.first_ns, std::memory_order_release);
  r.period_ns.store(v.period_ns, std::memory_order_release);
  r.armed.store(v.armed, std::memory_order_release);
  r.tag.store(schedule, std::memory_order_release);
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

// Takes a free slot, growing the table if there is none, and sets it up
// under its lock; null if no slot can be had.
template <typename Init>
Handle open_slot(Kind kind, Init init) {
  Table& t = table();
  std::size_t index;
  {
    std::lock_guard<std::mutex> lock(t.free_mutex);
    if (t.open >= t.limit) return fail(kErrorNoSystemResources, Handle{});
    if (t.free_head == kNoSlot) {
      if (const std::uint32_t error = t.grow(); error != 0) return fail(error, Handle{});
    }
    index = t.free_head;
    t.free_head = t.at(index).next_free;
    ++t.open;
  }
  Slot& s = t.at(index);
  std::lock_guard<std::mutex> lock(s.mutex);
  s.kind = kind;
  init(s);
  return reinterpret_cast<Handle>(s.generation << kSlotBits | index);
}

// Ends the object in a slot: its handle goes stale and every thread blocked
// on it wakes to find that out. Caller holds s.mutex. Threads asleep on a
// semaphore's futex are woken by wake_semaphore_sleepers(), which the caller
// runs after dropping the lock and before the slot goes back to the table.
void retire(Slot& s) {
  const bool semaphore = s.kind == Kind::kSemaphore;
  const bool timer = s.kind == Kind::kTimer;
  s.kind = Kind::kFree;
  s.generation = s.generation == kMaxGeneration ? 1 : s.generation + 1;
  if (semaphore) s.sem_word.store(tag_of(s.generation));  // not live: every CAS on it fails
  if (timer) {
    s.timer_owner.store(0);                // before the word: see "Timer word"
    s.timer_word.fetch_or(kTimerClosed);   // every waiter's CAS fails, and it sees the close
  }
  s.changed.notify_all();
}

void wake_semaphore_sleepers(Slot& s) {
  s.sem_wake.fetch_add(1);  // a waiter between reading seq and sleeping returns at once
  futex_wake(s.sem_wake, INT_MAX);
}

void wake_timer_sleepers(Slot& s) {
  s.timer_wake.fetch_add(1);  // as for semaphores
  futex_wake(s.timer_wake, INT_MAX);
}

// Returns a retired slot to the free list. Called without the slot lock.
void give_back(Slot& s) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.free_mutex);
  s.next_free = t.free_head;
  t.free_head = static_cast<std::uint32_t>(t.index_of(s));
  --t.open;
}

// ---- 2. Objects -------------------------------------------------------------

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

// Waits for an expiry of a timer; lock-free, see "Timer word". Missed
// expiries collapse into the one taken; the next deadline is the first
// point of the period grid after now, so ticks are dropped, never caught up.
std::uint32_t timer_wait(Slot& s, std::uintptr_t generation, std::uint32_t timeout_ms) {
  apply_timer_slack();
  const bool infinite = timeout_ms == kInfinite;
  const std::int64_t limit = infinite ? kNever : monotonic_now_ns() + std::int64_t{timeout_ms} * 1000000;
  for (;;) {
    const std::uint32_t seq = s.timer_wake.load();
    std::uint64_t word = s.timer_word.load();
    ScheduleView v{};
    const bool whole = read_schedule(s, word, &v);
    if (s.timer_owner.load() != generation || (word & kTimerClosed) != 0) {
      return fail(kErrorInvalidHandle, kWaitFailed);
    }
    if (!whole) continue;  // a newer arming has been published: read that one

    const std::int64_t now = monotonic_now_ns();
    const std::uint64_t consumed = consumed_of(word);
    const std::uint64_t due = v.due_by(now);
    if ((word & kTimerOwed) != 0 || due > consumed) {
      const std::uint64_t taken =
          (word & kTimerOwed) != 0 ? word & ~kTimerOwed : (word & ~kConsumedMask) | due;
      if (s.timer_word.compare_exchange_strong(word, taken)) return kWaitObject0;
      continue;  // another waiter took it, or the timer was re-armed or closed
    }
    if (now >= limit) return kWaitTimeout;
    // One system call: it returns at the deadline, or earlier when a re-arm
    // or a close bumps timer_wake; either way the loop reads it all again.
    futex_wait_until(s.timer_wake, seq, std::min(v.deadline_of(consumed), limit));
  }
}

// Acquires a thread if it has ended. Caller holds s.mutex. Semaphores and
// timers never come here.
bool try_acquire(const Slot& s) { return s.kind == Kind::kThread && s.finished; }

// Sleeps on an empty semaphore until a count is taken, the timeout passes
// or the semaphore is closed. Lock-free; see "Semaphore word".
std::uint32_t semaphore_sleep(Slot& s, std::uintptr_t generation, std::uint32_t timeout_ms) {
  const bool infinite = timeout_ms == kInfinite;
  const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeout_ms);
  // Counted as a sleeper until the wait ends, also between a wake and the
  // take that follows it, so that a close can tell a count is still wanted.
  s.sem_sleepers.fetch_add(1);
  for (;;) {
    const std::uint32_t seq = s.sem_wake.load();
    const Take take = try_take(s, generation);
    if (take != Take::kEmpty) {
      s.sem_sleepers.fetch_sub(1);
      return take == Take::kAcquired ? kWaitObject0 : fail(kErrorInvalidHandle, kWaitFailed);
    }
    timespec relative{};
    const timespec* timeout = nullptr;
    if (!infinite) {
      const Clock::time_point now = Clock::now();
      if (now >= limit) {
        s.sem_sleepers.fetch_sub(1);
        return kWaitTimeout;
      }
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(limit - now).count();
      relative.tv_sec = static_cast<time_t>(left / 1000000000);
      relative.tv_nsec = static_cast<long>(left % 1000000000);
      timeout = &relative;
    }
    // Returns on a wake, a changed seq, a signal or the timeout; the loop
    // retries the take in every case before it looks at the clock again.
    futex_wait(s.sem_wake, seq, timeout);
  }
}

std::uint32_t semaphore_wait(Slot& s, std::uintptr_t generation, std::uint32_t timeout_ms) {
  switch (try_take(s, generation)) {
    case Take::kAcquired:
      return kWaitObject0;
    case Take::kGone:
      return fail(kErrorInvalidHandle, kWaitFailed);
    case Take::kEmpty:
      break;
  }
  if (timeout_ms == 0) return kWaitTimeout;
  return semaphore_sleep(s, generation, timeout_ms);
}

struct ThreadStart {
  ThreadEntry entry;
  void* arg;
  Slot* slot;
  std::uintptr_t generation;
};

void* thread_main(void* p) {
  const ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  start.entry(start.arg);
  // The handle may have been closed (thread detached) and the slot reused.
  std::lock_guard<std::mutex> lock(start.slot->mutex);
  if (live(*start.slot, start.generation, Kind::kThread)) {
    start.slot->finished = true;
    start.slot->changed.notify_all();
  }
  return nullptr;
}

namespace native {

Handle semaphore_create(std::int32_t initial, std::int32_t maximum) {
  if (initial < 0 || maximum <= 0 || initial > maximum) return fail(kErrorInvalidParameter, Handle{});
  return open_slot(Kind::kSemaphore, [&](Slot& s) {
    s.sem_maximum.store(static_cast<std::uint32_t>(maximum), std::memory_order_relaxed);
    // Publishes the maximum with the word: whoever sees this tag sees it.
    s.sem_word.store(tag_of(s.generation) | kLive | static_cast<std::uint32_t>(initial));
  });
}

// Lock-free; runs on the cycle thread. See "Semaphore word".
std::int32_t semaphore_release(Handle sem) {
  const Ref r = decode(sem);
  if (!r.slot) return fail(kErrorInvalidHandle, 0);
  Slot& s = *r.slot;
  std::uint64_t word = s.sem_word.load();
  for (;;) {
    if (!owns(word, r.generation)) return fail(kErrorInvalidHandle, 0);
    // A maximum from a later semaphore in this slot is harmless: the word
    // has changed too, so the CAS fails and the next round sees the tag.
    if ((word & kCountMask) >= s.sem_maximum.load(std::memory_order_relaxed)) {
      return fail(kErrorTooManyPosts, 0);
    }
    if (s.sem_word.compare_exchange_weak(word, word + 1)) break;
  }
  if (s.sem_sleepers.load() > 0) {
    s.sem_wake.fetch_add(1);
    futex_wake(s.sem_wake, 1);
  }
  return 1;
}

std::uint32_t wait(Handle object, std::uint32_t timeout_ms) {
  const Ref r = decode(object);
  if (!r.slot) return fail(kErrorInvalidHandle, kWaitFailed);
  Slot& s = *r.slot;
  // A live semaphore or timer of this handle is waited for without the lock.
  if (owns(s.sem_word.load(), r.generation)) return semaphore_wait(s, r.generation, timeout_ms);
  if (s.timer_owner.load() == r.generation) return timer_wait(s, r.generation, timeout_ms);

  const bool infinite = timeout_ms == kInfinite;
  const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeout_ms);

  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    // Also catches a close, and a reuse of the slot, while we slept.
    if (!live(s, r.generation)) return fail(kErrorInvalidHandle, kWaitFailed);
    // Only if the handle reached us without ordering after its creation:
    // the lock has made the words visible now.
    if (s.kind == Kind::kSemaphore) {
      lock.unlock();
      return semaphore_wait(s, r.generation, timeout_ms);
    }
    if (s.kind == Kind::kTimer) {
      lock.unlock();
      return timer_wait(s, r.generation, timeout_ms);
    }
    const Clock::time_point now = Clock::now();
    if (try_acquire(s)) return kWaitObject0;
    if (!infinite && now >= limit) return kWaitTimeout;
    // Thread ends and closes notify us.
    if (!infinite) {
      s.changed.wait_until(lock, limit);
    } else {
      s.changed.wait(lock);
    }
  }
}

// `name` is accepted for the kernel's signature; our timers are never shared
// by name.
Handle timer_create(const char* /*name*/) {
  return open_slot(Kind::kTimer, [](Slot& s) {
    // The schedule number runs on from the slot's last timer: see "Timer word".
    const std::uint32_t schedule = (schedule_of(s.timer_word.load()) + 1) & kScheduleMask;
    write_schedule(s, schedule, ScheduleView{false, 0, 0});
    s.timer_word.store(std::uint64_t{schedule} << kScheduleShift);
    s.timer_owner.store(s.generation);  // last: the timer is live from here on
  });
}

std::int32_t timer_set(Handle timer, std::int64_t due_100ns, std::int32_t period_ms) {
  const Ref r = decode(timer);
  if (!r.slot) return fail(kErrorInvalidHandle, 0);
  if (period_ms < 0) return fail(kErrorInvalidParameter, 0);
  const ScheduleView next{true, first_deadline_ns(due_100ns), std::int64_t{period_ms} * 1000000};

  // The lock orders re-arms and closes among themselves; waiters never take it.
  Slot& s = *r.slot;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!live(s, r.generation, Kind::kTimer)) return fail(kErrorInvalidHandle, 0);
    std::uint64_t word = s.timer_word.load();
    ScheduleView old{};
    read_schedule(s, word, &old);  // whole: only writers change it, and we hold the lock
    const std::uint32_t schedule = (schedule_of(word) + 1) & kScheduleMask;
    write_schedule(s, schedule, next);
    for (;;) {
      // An expiry already due under the old schedule stays owed to the next waiter.
      const bool owed = (word & kTimerOwed) != 0 || old.due_by(monotonic_now_ns()) > consumed_of(word);
      const std::uint64_t armed = std::uint64_t{schedule} << kScheduleShift | (owed ? kTimerOwed : 0);
      if (s.timer_word.compare_exchange_strong(word, armed)) break;
    }
  }
  // Waiters re-plan against the new schedule. Outside the lock, and safe
  // even if a close and a reuse of the slot came in between: a wake-up too
  // many only makes a waiter read its word again.
  wake_timer_sleepers(s);
  return 1;
}

Handle thread_create(ThreadEntry entry, void* arg) {
  if (!entry) return fail(kErrorInvalidParameter, Handle{});
  const Handle h = open_slot(Kind::kThread, [](Slot& s) { s.finished = false; });
  if (!h) return h;
  const Ref r = decode(h);

  auto* start = new (std::nothrow) ThreadStart{entry, arg, r.slot, r.generation};
  pthread_t thread{};
  const int rc = start ? pthread_create(&thread, nullptr, thread_main, start) : ENOMEM;
  if (rc != 0) {
    delete start;
    {
      std::lock_guard<std::mutex> lock(r.slot->mutex);
      retire(*r.slot);
    }
    give_back(*r.slot);
    return fail(kErrorNotEnoughMemory, Handle{});
  }
  // The thread may already have finished; it only sets `finished`, which is
  // independent of the id stored here.
  std::lock_guard<std::mutex> lock(r.slot->mutex);
  r.slot->thread = thread;
  return h;
}

// The kernel hands a released count to a thread already waiting, so a
// release followed at once by a close still lets that waiter go with
// success (stopPLC relies on it for the debug hand-over and the Python
// wake-up). Our sleepers take their count only once awake: give those
// woken for one the moment they need, bounded so that a close never hangs.
void let_woken_sleepers_take(Slot& s, std::uintptr_t generation) {
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(100);
  for (;;) {
    const std::uint64_t word = s.sem_word.load();
    if (!owns(word, generation) || (word & kCountMask) == 0 || s.sem_sleepers.load() == 0) return;
    if (Clock::now() >= until) return;
    sched_yield();
  }
}

std::int32_t close(Handle object) {
  const Ref r = decode(object);
  if (!r.slot) return fail(kErrorInvalidHandle, 0);
  Slot& s = *r.slot;
  if (owns(s.sem_word.load(), r.generation)) let_woken_sleepers_take(s, r.generation);
  bool is_thread;
  bool is_semaphore;
  bool is_timer;
  bool finished;
  pthread_t thread;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!live(s, r.generation)) return fail(kErrorInvalidHandle, 0);
    is_thread = s.kind == Kind::kThread;
    is_semaphore = s.kind == Kind::kSemaphore;
    is_timer = s.kind == Kind::kTimer;
    finished = s.finished;
    thread = s.thread;
    retire(s);
  }
  // Before give_back: no new semaphore in this slot may see our sleepers.
  if (is_semaphore) wake_semaphore_sleepers(s);
  if (is_timer) wake_timer_sleepers(s);
  // Join and detach happen outside the lock: a finished thread may still be
  // on its way out of thread_main, which takes that lock.
  if (is_thread) {
    if (finished) {
      pthread_join(thread, nullptr);
    } else {
      pthread_detach(thread);
    }
  }
  give_back(s);
  return 1;
}

// ---- 3. Plain calls ---------------------------------------------------------

std::uint32_t last_error() { return t_last_error; }
void set_last_error(std::uint32_t code) { t_last_error = code; }

// sched_yield() does not say whether another thread ran, but the kernel
// counts every time this thread was switched out: a count that moved across
// the yield means something else ran.
long context_switches() {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return -1;
  return usage.ru_nvcsw + usage.ru_nivcsw;
}
std::int32_t yield() {
  const long before = context_switches();
  sched_yield();
  const long after = context_switches();
  if (before < 0 || after < 0) return 1;  // cannot tell: another thread may have run
  return after != before ? 1 : 0;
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

std::int64_t monotonic_ns() { return monotonic_now_ns(); }

// The pthread of a thread handle (null: the calling thread), or false with
// the last error set.
bool thread_of(Handle thread, pthread_t* id) {
  if (thread == nullptr) {
    *id = pthread_self();
    return true;
  }
  const Ref r = decode(thread);
  if (!r.slot) return fail(kErrorInvalidHandle, false);
  std::lock_guard<std::mutex> lock(r.slot->mutex);
  if (!live(*r.slot, r.generation, Kind::kThread)) return fail(kErrorInvalidHandle, false);
  *id = r.slot->thread;
  return true;
}

// SCHED_FIFO at `priority` (1..99), or back to SCHED_OTHER for 0.
std::uint32_t thread_set_realtime(Handle thread, std::int32_t priority) {
  pthread_t id;
  if (!thread_of(thread, &id)) return kErrorInvalidHandle;
  sched_param param{};
  param.sched_priority = priority > 0 ? priority : 0;
  const int rc = pthread_setschedparam(id, priority > 0 ? SCHED_FIFO : SCHED_OTHER, &param);
  if (rc == 0) return 0;
  const std::uint32_t code = rc == EPERM ? kErrorAccessDenied
                             : rc == EINVAL ? kErrorInvalidParameter
                             : rc == ESRCH ? kErrorInvalidHandle
                                           : kErrorNoSystemResources;
  return fail(code, code);
}

// The CPUs the process was given when the library was loaded (taskset,
// a cpuset, the host's own mask): a pin must stay inside them, and -1
// gives the thread all of them back. Taken at load, before any thread of
// ours narrows its own mask.
const cpu_set_t& process_cpus() {
  static const cpu_set_t cpus = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
      for (int each = 0; each < CPU_SETSIZE; ++each) CPU_SET(each, &set);
    }
    return set;
  }();
  return cpus;
}
[[maybe_unused]] const cpu_set_t& g_process_cpus_at_load = process_cpus();

std::uint32_t thread_set_cpu(Handle thread, std::int32_t cpu) {
  if (cpu < -1 || cpu >= CPU_SETSIZE) return fail(kErrorInvalidParameter, kErrorInvalidParameter);
  if (cpu >= 0 && !CPU_ISSET(cpu, &process_cpus())) {
    return fail(kErrorInvalidParameter, kErrorInvalidParameter);
  }
  pthread_t id;
  if (!thread_of(thread, &id)) return kErrorInvalidHandle;
  cpu_set_t set;
  if (cpu >= 0) {
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
  } else {
    set = process_cpus();
  }
  const int rc = pthread_setaffinity_np(id, sizeof set, &set);
  if (rc == 0) return 0;
  const std::uint32_t code = rc == EINVAL ? kErrorInvalidParameter
                             : rc == ESRCH ? kErrorInvalidHandle
                             : rc == EPERM ? kErrorAccessDenied
                                           : kErrorNoSystemResources;
  return fail(code, code);
}

// madvise's populate requests fault pages in as a first read or write
// would, without reading or writing them. Writable segments go page by
// page: the part made read-only after relocation refuses a write populate,
// and is already present from the relocation itself.
std::size_t prefault_module(const void* address) {
  struct Search {
    std::uintptr_t address;
    std::size_t pages;
  } search{reinterpret_cast<std::uintptr_t>(address), 0};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        bool holds = false;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD && s->address >= start && s->address < start + ph.p_memsz) holds = true;
        }
        if (!holds) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
          const std::uintptr_t first = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
          const std::uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
          if ((ph.p_flags & PF_W) == 0) {
            if (madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_READ) == 0) {
              s->pages += (end - first) / page;
            }
            continue;
          }
          for (std::uintptr_t at = first; at < end; at += page) {
            if (madvise(reinterpret_cast<void*>(at), page, MADV_POPULATE_WRITE) == 0) ++s->pages;
          }
        }
        return 1;
      },
      &search);
  return search.pages;
}

void wall_clock(WallClock* out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  out->seconds = static_cast<std::int32_t>(ts.tv_sec);  // truncated, as _ftime's 32-bit time
  out->millis = static_cast<std::uint16_t>(ts.tv_nsec / 1000000);
}

// Buffered files: the C library's own (platform/stdio_files.h); rename()
// already replaces its target.
std::int32_t file_rename(const char* from, const char* to) { return std::rename(from, to); }
std::int32_t file_sync(File file) { return ::fsync(::fileno(file)) == 0 ? 0 : -1; }
std::int32_t dir_sync(const char* directory) {
  const int fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = ::fsync(fd);
  const int code = errno;
  ::close(fd);
  errno = code;
  return rc == 0 ? 0 : -1;
}

}  // namespace native
}  // namespace

// ---- Handle counts, for tests ----------------------------------------------

namespace posix {

std::size_t open_handles() {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.free_mutex);
  return t.open;
}
std::size_t handle_slots() { return table().slot_count.load(std::memory_order_acquire); }
void set_handle_limit(std::size_t limit) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.free_mutex);
  t.limit = limit == 0 ? kMaxSlots : limit;
}

}  // namespace posix

// ---- 4. Tables --------------------------------------------------------------

const Syscalls& native_syscalls() {
  static const Syscalls table{
      .semaphore_create = native::semaphore_create,
      .semaphore_release = native::semaphore_release,
      .wait = native::wait,
      .timer_create = native::timer_create,
      .timer_set = native::timer_set,
      .thread_create = native::thread_create,
      .close = native::close,
      .last_error = native::last_error,
      .set_last_error = native::set_last_error,
      .yield = native::yield,
      .time_begin_period = native::time_begin_period,
      .wall_clock = native::wall_clock,
      .file_open = stdio_files::open,
      .file_read = stdio_files::read,
      .file_write = stdio_files::write,
      .file_seek = stdio_files::seek,
      .file_flush = stdio_files::flush,
      .file_close = stdio_files::close,
      .file_rename = native::file_rename,
      .file_remove = stdio_files::remove,
      .file_sync = native::file_sync,
      .dir_sync = native::dir_sync,
      .monotonic_ns = native::monotonic_ns,
      .thread_set_realtime = native::thread_set_realtime,
      .thread_set_cpu = native::thread_set_cpu,
      .prefault_module = native::prefault_module,
  };
  return table;
}

Syscalls& syscalls() {
  static Syscalls live = native_syscalls();
  return live;
}

// ---- 5. Critical section and compare-exchange -------------------------------

static_assert(sizeof(pthread_mutex_t) <= kCriticalSectionBytes, "critical section storage too small");
static_assert(alignof(pthread_mutex_t) <= 8, "critical section storage under-aligned");

namespace {
pthread_mutex_t* section(void* storage) { return std::launder(static_cast<pthread_mutex_t*>(storage)); }
}  // namespace

void name_current_thread(const char* name) {
  char kept[16] = {};
  std::snprintf(kept, sizeof kept, "%s", name);
  pthread_setname_np(pthread_self(), kept);
}

void critical_section_init(void* storage) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);  // re-entrant for its owner
  pthread_mutex_init(new (storage) pthread_mutex_t, &attr);
  pthread_mutexattr_destroy(&attr);
}

void critical_section_enter(void* storage) { pthread_mutex_lock(section(storage)); }
void critical_section_leave(void* storage) { pthread_mutex_unlock(section(storage)); }
void critical_section_delete(void* storage) { pthread_mutex_destroy(section(storage)); }

std::int32_t compare_exchange32(std::int32_t* target, std::int32_t exchange, std::int32_t comparand) {
  // On failure compare_exchange_strong loads the current value into
  // `comparand`; on success it already equals the previous value.
  std::atomic_ref<std::int32_t>(*target).compare_exchange_strong(comparand, exchange);
  return comparand;
}

std::int64_t compare_exchange64(std::int64_t* target, std::int64_t exchange, std::int64_t comparand) {
  static_assert(std::atomic_ref<std::int64_t>::is_always_lock_free, "no lock-free 64-bit exchange");
  std::atomic_ref<std::int64_t>(*target).compare_exchange_strong(comparand, exchange);
  return comparand;
}

}  // namespace plat
