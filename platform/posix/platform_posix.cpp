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

#include "platform/platform.h"
#include "platform/posix/posix_handles.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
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
// so no valid handle is null.
constexpr unsigned kSlotBits = 24;
static_assert(sizeof(std::uintptr_t) >= 8, "handles carry a slot index and a generation of 40 bits");
constexpr std::uintptr_t kIndexMask = (std::uintptr_t{1} << kSlotBits) - 1;
constexpr std::uintptr_t kMaxGeneration = UINTPTR_MAX >> kSlotBits;

// Chunk c holds kFirstChunk << c slots: the first, static, serves the
// usual few handles without any allocation; each later one doubles the
// table when a creation finds no free slot. Slots never move, so a handle
// stays a plain index and lookups take no lock.
constexpr std::size_t kFirstChunk = 1024;
constexpr unsigned kChunks = 14;
constexpr std::size_t kMaxSlots = kFirstChunk * ((std::size_t{1} << kChunks) - 1);  // 16,776,192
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

  bool armed = false;  // timer: `deadline` is the next expiry
  bool signalled = false;  // timer: an expiry owed from before a re-arm
  Clock::time_point deadline{};
  Clock::duration period{};  // zero: one-shot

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
  s.kind = Kind::kFree;
  s.generation = s.generation == kMaxGeneration ? 1 : s.generation + 1;
  if (semaphore) s.sem_word.store(tag_of(s.generation));  // not live: every CAS on it fails
  s.changed.notify_all();
}

void wake_semaphore_sleepers(Slot& s) {
  s.sem_wake.fetch_add(1);  // a waiter between reading seq and sleeping returns at once
  futex_wake(s.sem_wake, INT_MAX);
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

// First expiry on the monotonic clock. An absolute due time is measured
// against the real-time clock once, here; later changes of the system time
// do not move it.
Clock::time_point first_deadline(std::int64_t due_100ns) {
  const Clock::time_point now = Clock::now();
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
  return now + std::chrono::nanoseconds(delay * 100);
}

// Consumes one expiry if the timer has one. Expiries missed while nobody
// waited collapse into this one; the next deadline is the first point of the
// period grid after `now`, so ticks are dropped, never caught up.
bool take_expiry(Slot& s, Clock::time_point now) {
  if (s.signalled) {
    s.signalled = false;
    return true;
  }
  if (!s.armed || now < s.deadline) return false;
  if (s.period == Clock::duration::zero()) {
    s.armed = false;
  } else {
    const auto missed = (now - s.deadline) / s.period;
    s.deadline += (missed + 1) * s.period;
  }
  return true;
}

// Acquires a timer or thread if it is signalled. Caller holds s.mutex.
// Semaphores never come here.
bool try_acquire(Slot& s, Clock::time_point now) {
  switch (s.kind) {
    case Kind::kTimer:
      return take_expiry(s, now);
    case Kind::kThread:
      return s.finished;  // stays signalled
    case Kind::kSemaphore:
    case Kind::kFree:
      break;
  }
  return false;
}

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
  // A live semaphore of this handle is waited for without the lock.
  if (owns(s.sem_word.load(), r.generation)) return semaphore_wait(s, r.generation, timeout_ms);

  const bool infinite = timeout_ms == kInfinite;
  const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeout_ms);

  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    // Also catches a close, and a reuse of the slot, while we slept.
    if (!live(s, r.generation)) return fail(kErrorInvalidHandle, kWaitFailed);
    // Only if the handle reached us without ordering after its creation:
    // the lock has made the word visible now.
    if (s.kind == Kind::kSemaphore) {
      lock.unlock();
      return semaphore_wait(s, r.generation, timeout_ms);
    }
    const Clock::time_point now = Clock::now();
    if (try_acquire(s, now)) return kWaitObject0;
    if (!infinite && now >= limit) return kWaitTimeout;

    // Sleep until the caller's limit or the timer's next deadline, whichever
    // comes first; releases, re-arms, thread ends and closes notify us.
    bool bounded = !infinite;
    Clock::time_point wake = limit;
    if (s.kind == Kind::kTimer && s.armed && (!bounded || s.deadline < wake)) {
      wake = s.deadline;
      bounded = true;
    }
    if (bounded) {
      s.changed.wait_until(lock, wake);
    } else {
      s.changed.wait(lock);
    }
  }
}

// `name` is accepted for the kernel's signature; our timers are never shared
// by name.
Handle timer_create(const char* /*name*/) {
  return open_slot(Kind::kTimer, [](Slot& s) {
    s.armed = false;
    s.signalled = false;
    s.period = Clock::duration::zero();
  });
}

std::int32_t timer_set(Handle timer, std::int64_t due_100ns, std::int32_t period_ms) {
  const Ref r = decode(timer);
  if (!r.slot) return fail(kErrorInvalidHandle, 0);
  if (period_ms < 0) return fail(kErrorInvalidParameter, 0);
  const Clock::time_point first = first_deadline(due_100ns);  // reads clocks: outside the lock

  Slot& s = *r.slot;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!live(s, r.generation, Kind::kTimer)) return fail(kErrorInvalidHandle, 0);
  // An expiry already due under the old schedule stays owed to the next waiter.
  if (s.armed && Clock::now() >= s.deadline) s.signalled = true;
  s.armed = true;
  s.deadline = first;
  s.period = std::chrono::milliseconds(period_ms);
  s.changed.notify_all();  // waiters re-plan against the new schedule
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
  bool finished;
  pthread_t thread;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!live(s, r.generation)) return fail(kErrorInvalidHandle, 0);
    is_thread = s.kind == Kind::kThread;
    is_semaphore = s.kind == Kind::kSemaphore;
    finished = s.finished;
    thread = s.thread;
    retire(s);
  }
  // Before give_back: no new semaphore in this slot may see our sleepers.
  if (is_semaphore) wake_semaphore_sleepers(s);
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
// timer slack (50 us by default). Set it to the minimum (0 would mean
// "default") for this thread; threads it starts later inherit it.
std::uint32_t time_begin_period(std::uint32_t /*ms*/) {
  constexpr std::uint32_t kCannotDo = 97;  // the value the Windows call reports
  return prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0 ? 0 : kCannotDo;
}

void wall_clock(WallClock* out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  out->seconds = static_cast<std::int32_t>(ts.tv_sec);  // truncated, as _ftime's 32-bit time
  out->millis = static_cast<std::uint16_t>(ts.tv_nsec / 1000000);
}

// Buffered files: the C library's own. rename() already replaces its target.
File file_open(const char* name, const char* mode) { return std::fopen(name, mode); }
std::size_t file_read(void* to, std::size_t bytes, File file) { return std::fread(to, 1, bytes, file); }
std::size_t file_write(const void* from, std::size_t bytes, File file) {
  return std::fwrite(from, 1, bytes, file);
}
std::int32_t file_seek(File file, long offset, int origin) { return std::fseek(file, offset, origin); }
std::int32_t file_flush(File file) { return std::fflush(file); }
std::int32_t file_close(File file) { return std::fclose(file); }
std::int32_t file_rename(const char* from, const char* to) { return std::rename(from, to); }
std::int32_t file_remove(const char* name) { return std::remove(name); }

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
      .file_open = native::file_open,
      .file_read = native::file_read,
      .file_write = native::file_write,
      .file_seek = native::file_seek,
      .file_flush = native::file_flush,
      .file_close = native::file_close,
      .file_rename = native::file_rename,
      .file_remove = native::file_remove,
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

}  // namespace plat
