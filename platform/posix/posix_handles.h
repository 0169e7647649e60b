// The POSIX backend's handle table and the pieces its per-kind files
// share (handle_table.cpp, semaphore.cpp, timer.cpp, thread.cpp,
// wait_close.cpp, files.cpp, platform_posix.cpp). Private to the backend;
// tests use only the counts at the top.
#pragma once

#include "common/two_records.h"
#include "platform/platform.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace plat::posix {

// What the handle table shows of itself, for tests: how many handles are
// open, how many slots the table has grown to, and a limit a test may set
// to see creations refused. Nothing in the runtime calls these.
std::size_t open_handles();  // created and not yet closed
std::size_t handle_slots();  // slots the table holds now (it only grows)
// Refuses creations (kErrorNoSystemResources) while `limit` handles are
// open; 0 restores the table's own bound.
void set_handle_limit(std::size_t limit);

// ---- Last error -------------------------------------------------------------

extern thread_local std::uint32_t t_last_error;

template <typename R>
R fail(std::uint32_t code, R result) {
  t_last_error = code;
  return result;
}

// ---- Handle table (handle_table.cpp) ------------------------------------------
//
// Slots that hold every object we hand out, growing on demand in chunks
// that never move or go away; a handle carries its slot's generation, so
// closed or stale handles are caught and never reach freed memory. Each
// slot has its own mutex and condition variable. A slot lock is only ever
// held for a few field updates or inside the condition-variable wait.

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

// Each kind keeps its own fields. Their words are read lock-free by any
// waiter holding a handle to the slot, also a stale one, and the tags and
// schedule numbers in them run on across reuses of the slot; so every slot
// keeps all three parts for its whole life instead of sharing their storage.

// Read and written without the lock (see "Semaphore word").
struct SemaphorePart {
  std::atomic<std::uint64_t> word{0};      // tag, live bit and count
  std::atomic<std::uint32_t> maximum{0};   // fixed while the semaphore lives
  std::atomic<std::uint32_t> wake{0};      // futex word: bumped to wake sleepers
  std::atomic<std::uint32_t> sleepers{0};  // waiters that may be about to sleep
};

// Read by waiters without the lock (see "Timer word"); written by create,
// re-arm and close under the lock.
struct TimerPart {
  std::atomic<std::uint64_t> word{0};        // schedule, closed, owed, consumed
  std::atomic<std::uintptr_t> owner{0};      // handle generation of the live timer, or 0
  std::atomic<std::uint32_t> wake{0};        // futex word: bumped by re-arm and close
  // The arming: armed (0 or 1), monotonic time of expiry 0, period (0:
  // one-shot); two records, so one stays readable (see timer.cpp).
  plc::TwoRecords<3> schedules;
};

// Under the slot lock.
struct ThreadPart {
  pthread_t id{};
  bool finished = false;
};

struct Slot {
  // Common header.
  std::mutex mutex;
  std::condition_variable changed;  // count, schedule, end of thread or close
  std::uintptr_t generation = 1;    // of the live handle, or of the next one
  Kind kind = Kind::kFree;
  std::uint32_t next_free = kNoSlot;  // free list link; guarded by the table's free_mutex

  SemaphorePart semaphore;
  TimerPart timer;
  ThreadPart thread;
};

struct Ref {
  Slot* slot;  // null for a value we never hand out
  std::uintptr_t generation;
};

// The slot and generation a handle names; a null slot for a value we never
// handed out. Takes no lock.
Ref decode(Handle h);

// Caller holds s.mutex.
inline bool live(const Slot& s, std::uintptr_t generation, Kind kind) {
  return s.generation == generation && s.kind == kind;
}
inline bool live(const Slot& s, std::uintptr_t generation) {
  return s.generation == generation && s.kind != Kind::kFree;
}

// Takes a free slot off the list, growing the table if there is none;
// false, with the last error set, if no slot can be had.
bool claim_slot(std::size_t* index);
Slot& slot_at(std::size_t index);
inline Handle handle_of(const Slot& s, std::size_t index) {
  return reinterpret_cast<Handle>(s.generation << kSlotBits | index);
}

// Takes a free slot and sets it up under its lock; null if no slot can be had.
template <typename Init>
Handle open_slot(Kind kind, Init init) {
  std::size_t index;
  if (!claim_slot(&index)) return Handle{};
  Slot& s = slot_at(index);
  std::lock_guard<std::mutex> lock(s.mutex);
  s.kind = kind;
  init(s);
  return handle_of(s, index);
}

// Returns a retired slot to the free list. Called without the slot lock.
void give_back(Slot& s);

// Ends the object in a slot (wait_close.cpp): its handle goes stale and
// every thread blocked on it wakes to find that out. Caller holds s.mutex.
// Threads asleep on a semaphore's or timer's futex are woken by
// wake_semaphore_sleepers() / wake_timer_sleepers(), which the caller runs
// after dropping the lock and before the slot goes back to the table.
void retire(Slot& s);

// ---- Futex ------------------------------------------------------------------

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "futex word must be plain 32 bits");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// The futex calls only park and wake; every fact is read from the atomics.
inline std::uint32_t* futex_address(std::atomic<std::uint32_t>& word) {
  return reinterpret_cast<std::uint32_t*>(&word);
}
inline void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* relative) {
  syscall(SYS_futex, futex_address(word), FUTEX_WAIT_PRIVATE, expected, relative, nullptr, 0);
}
inline void futex_wake(std::atomic<std::uint32_t>& word, int waiters) {
  syscall(SYS_futex, futex_address(word), FUTEX_WAKE_PRIVATE, waiters, nullptr, nullptr, 0);
}

// ---- Semaphore (semaphore.cpp) ----------------------------------------------

constexpr std::uint64_t kLive = std::uint64_t{1} << 31;
constexpr std::uint64_t kCountMask = kLive - 1;  // counts fit: maximum <= INT32_MAX

inline std::uint64_t tag_of(std::uintptr_t generation) {
  return std::uint64_t{static_cast<std::uint32_t>(generation)} << 32;
}
inline bool owns(std::uint64_t word, std::uintptr_t generation) {
  return (word & ~kCountMask) == (tag_of(generation) | kLive);
}

std::uint32_t semaphore_wait(Slot& s, std::uintptr_t generation, std::uint32_t timeout_ms);
void wake_semaphore_sleepers(Slot& s);
// Before a close: lets sleepers already woken for a count take it.
void let_woken_sleepers_take(Slot& s, std::uintptr_t generation);
Handle semaphore_create(std::int32_t initial, std::int32_t maximum);
std::int32_t semaphore_release(Handle sem);

// ---- Clock ------------------------------------------------------------------

// The one clock every deadline in the backend is measured on, in ns: the
// timers' futex sleeps take absolute CLOCK_MONOTONIC times, so semaphore and
// thread waits count their timeouts on it too.
inline std::int64_t monotonic_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

constexpr std::int64_t kNever = INT64_MAX;  // a deadline that never comes

// The deadline `timeout_ms` from now, or kNever for kInfinite.
inline std::int64_t deadline_after_ms(std::uint32_t timeout_ms) {
  return timeout_ms == kInfinite ? kNever : monotonic_now_ns() + std::int64_t{timeout_ms} * 1000000;
}

// ---- Timer (timer.cpp) ------------------------------------------------------

constexpr std::uint64_t kTimerClosed = std::uint64_t{1} << 41;  // see "Timer word"

std::uint32_t timer_wait(Slot& s, std::uintptr_t generation, std::uint32_t timeout_ms);
void wake_timer_sleepers(Slot& s);
Handle timer_create(const char* name);
std::int32_t timer_set(Handle timer, std::int64_t due_100ns, std::int32_t period_ms);
std::uint32_t time_begin_period(std::uint32_t ms);

// ---- Thread (thread.cpp) ----------------------------------------------------

// Acquires a thread if it has ended. Caller holds s.mutex. Semaphores and
// timers never come here.
inline bool try_acquire(const Slot& s) { return s.kind == Kind::kThread && s.thread.finished; }

Handle thread_create(ThreadEntry entry, void* arg);
std::uint32_t thread_set_realtime(Handle thread, std::int32_t priority);
std::uint32_t thread_set_cpu(Handle thread, std::int32_t cpu);

// ---- Wait and close (wait_close.cpp) ----------------------------------------

std::uint32_t wait(Handle object, std::uint32_t timeout_ms);
std::int32_t close(Handle object);

// ---- Files (files.cpp) ------------------------------------------------------

std::int32_t file_rename(const char* from, const char* to);
std::int32_t file_sync(File file);
std::int32_t dir_sync(const char* directory);

}  // namespace plat::posix
