// The POSIX backend's handle tables and the pieces its per-kind files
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

// What the handle tables show of themselves, for tests, summed over the
// kinds: how many handles are open, how many slots the tables have grown
// to, and a limit a test may set to see creations refused. Nothing in the
// runtime calls these.
std::size_t open_handles();  // created and not yet closed
std::size_t handle_slots();  // slots the tables hold now (they only grow)
// Refuses creations (kErrorNoSystemResources) while `limit` handles, of any
// kinds, are open; 0 restores the tables' own bounds.
void set_handle_limit(std::size_t limit);

// ---- Last error -------------------------------------------------------------

extern thread_local std::uint32_t t_last_error;

template <typename R>
R fail(std::uint32_t code, R result) {
  t_last_error = code;
  return result;
}

// ---- Handle tables (handle_table.cpp) ----------------------------------------
//
// One table per kind of object we hand out: semaphores, timers, threads.
// Each grows on demand in chunks that never move or go away; a handle
// carries its kind, its slot's index in that kind's table and the slot's
// generation, so closed or stale handles are caught and never reach freed
// memory. Each slot has its own mutex and condition variable. A slot lock
// is only ever held for a few field updates or inside the condition-variable
// wait.

// Handle value = generation << kGenerationShift | kind << kIndexBits | index.
// Slot 0 of every table is never handed out, so no valid handle is null,
// and a generation takes every value of its bits, 0 included. With 64-bit
// pointers the index has 22 bits and the generation 40, which never wraps
// in practice; with 32-bit pointers the handle holds a 14-bit index and a
// 16-bit generation: 65,536 generations, so a stale handle stays stale
// through 65,535 reuses of its slot and can match again only at the
// 65,536th (slots are still never freed, so even then it touches no freed
// memory).
constexpr bool kWideHandles = sizeof(std::uintptr_t) >= 8;
constexpr unsigned kIndexBits = kWideHandles ? 22 : 14;
constexpr unsigned kKindBits = 2;
constexpr unsigned kGenerationShift = kIndexBits + kKindBits;
constexpr std::uintptr_t kIndexMask = (std::uintptr_t{1} << kIndexBits) - 1;
constexpr std::uintptr_t kKindMask = (std::uintptr_t{1} << kKindBits) - 1;
constexpr std::uintptr_t kMaxGeneration = UINTPTR_MAX >> kGenerationShift;
// Reuses of a slot through which a closed handle of it stays stale.
constexpr std::uint64_t kStaleThroughReuses = std::uint64_t{kMaxGeneration};
// Never handed out: the index of a null handle.
constexpr std::size_t kNeverHandedOut = 0;

// The kind bits of a handle; kNone, the fourth value, names no table.
enum class Kind : unsigned { kSemaphore = 0, kTimer = 1, kThread = 2, kNone = 3 };
static_assert(static_cast<std::uintptr_t>(Kind::kNone) == kKindMask);

// Chunk c of each table holds kFirstChunk << c slots: the first, static,
// serves the usual few handles of its kind without any allocation; each
// later one doubles that table when a creation finds no free slot. Slots
// never move, so a handle stays a plain index and lookups take no lock.
// The three first chunks take 220 KiB of static memory with 64-bit
// pointers, 188 KiB with 32-bit ones.
constexpr std::size_t kFirstChunk = 512;
constexpr unsigned kChunks = kWideHandles ? 13 : 5;
// Per kind: 4,193,792 slots with 64-bit handles, 15,872 with 32-bit ones;
// the runtime holds a few of each, the tests some thousands at most.
constexpr std::size_t kMaxSlots = kFirstChunk * ((std::size_t{1} << kChunks) - 1);
static_assert(kMaxSlots - 1 <= kIndexMask);
constexpr std::uint32_t kNoSlot = UINT32_MAX;

// Each kind keeps its own fields in its own slot layout: a slot is the
// common header below followed by its kind's fields, and it stays a
// SemaphoreSlot, TimerSlot or ThreadSlot for its whole life, since each
// table holds one kind only. The semaphore word and the timer's owner and
// word are read lock-free by any waiter holding a handle to the slot, also
// a stale one, and the tags and schedule numbers in them run on across
// reuses of the slot. A handle's kind bits send it to its own kind's table
// only, so such a read always finds its own kind's words, never another
// kind's bytes.
struct SlotHeader {
  std::mutex mutex;
  std::condition_variable changed;  // count, schedule, end of thread or close
  std::uintptr_t generation = 0;    // of the live handle, or of the next one
  bool open = false;                // holds a live object
  std::uint32_t next_free = kNoSlot;  // free list link; guarded by the tables' free_mutex
};

// Read and written without the lock (see "Semaphore word").
struct SemaphoreSlot : SlotHeader {
  static constexpr Kind kKind = Kind::kSemaphore;
  std::atomic<std::uint64_t> word{0};      // tag, live bit and count
  std::atomic<std::uint32_t> maximum{0};   // fixed while the semaphore lives
  std::atomic<std::uint32_t> wake{0};      // futex word: bumped to wake sleepers
  std::atomic<std::uint32_t> sleepers{0};  // waiters that may be about to sleep
};

// Read by waiters without the lock (see "Timer word"); written by create,
// re-arm and close under the lock.
struct TimerSlot : SlotHeader {
  static constexpr Kind kKind = Kind::kTimer;
  std::atomic<std::uint64_t> word{0};        // schedule, closed, owed, consumed
  std::atomic<std::uintptr_t> owner{0};      // owner_of(generation) of the live timer, or 0
  std::atomic<std::uint32_t> wake{0};        // futex word: bumped by re-arm and close
  // The arming: armed (0 or 1), monotonic time of expiry 0, period (0:
  // one-shot); two records, so one stays readable (see timer.cpp).
  plc::TwoRecords<3> schedules;
};

// Under the slot lock.
struct ThreadSlot : SlotHeader {
  static constexpr Kind kKind = Kind::kThread;
  pthread_t id{};
  bool finished = false;
};

// A timer's `owner` word for a live timer of `generation`: never 0, which
// means no live timer, since generations take the value 0 too.
inline std::uintptr_t owner_of(std::uintptr_t generation) { return generation + 1; }

// The kind bits of a handle value, whether or not we handed it out.
inline Kind kind_bits(Handle h) {
  return static_cast<Kind>(reinterpret_cast<std::uintptr_t>(h) >> kIndexBits & kKindMask);
}

// The kind of a handle we handed out; kNone for a value we never did: null,
// kind bits of no kind, index 0 or an index past its table's slots. Takes
// no lock.
Kind kind_of(Handle h);

// Slot `index` of kind S's table; null past its slots. Takes no lock.
template <typename S>
S* find_slot(std::size_t index);
// The same for an index known to be valid.
template <typename S>
S& slot_at(std::size_t index) {
  return *find_slot<S>(index);
}

template <typename S>
struct Ref {
  S* slot;  // null for a value we never handed out and for another kind's handle
  std::uintptr_t generation;
};

// The slot of kind S a handle names, and the handle's generation. Takes no
// lock; the cycle's calls come here, so it looks in S's table only.
template <typename S>
Ref<S> find(Handle h) {
  const auto value = reinterpret_cast<std::uintptr_t>(h);
  const std::uintptr_t generation = value >> kGenerationShift;
  const std::size_t index = value & kIndexMask;
  if (index == kNeverHandedOut || kind_bits(h) != S::kKind) return {nullptr, 0};
  return {find_slot<S>(index), generation};
}

// Caller holds s.mutex.
inline bool live(const SlotHeader& s, std::uintptr_t generation) { return s.open && s.generation == generation; }

// Takes a free slot off the list of kind S's table, growing that table if
// there is none; false, with the last error set, if no slot can be had.
template <typename S>
bool claim_slot(std::size_t* index);

inline Handle handle_of(const SlotHeader& s, Kind kind, std::size_t index) {
  return reinterpret_cast<Handle>(s.generation << kGenerationShift |
                                  static_cast<std::uintptr_t>(kind) << kIndexBits | index);
}

// Takes a free slot and sets it up under its lock; null if no slot can be had.
template <typename S, typename Init>
Handle open_slot(Init init) {
  std::size_t index;
  if (!claim_slot<S>(&index)) return Handle{};
  S& s = slot_at<S>(index);
  std::lock_guard<std::mutex> lock(s.mutex);
  s.open = true;
  init(s);
  return handle_of(s, S::kKind, index);
}

// Returns a retired slot to the free list of its table. Called without the
// slot lock.
template <typename S>
void give_back(S& s);

// Ends the object in a slot (wait_close.cpp): its handle goes stale and
// every thread blocked on it wakes to find that out. Caller holds s.mutex.
// Threads asleep on a semaphore's or timer's futex are woken by
// wake_semaphore_sleepers() / wake_timer_sleepers(), which the caller runs
// after dropping the lock and before the slot goes back to the table.
void retire(SemaphoreSlot& s);
void retire(TimerSlot& s);
void retire(ThreadSlot& s);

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

std::uint32_t semaphore_wait(SemaphoreSlot& s, std::uintptr_t generation, std::uint32_t timeout_ms);
void wake_semaphore_sleepers(SemaphoreSlot& s);
// Before a close: lets sleepers already woken for a count take it.
void let_woken_sleepers_take(SemaphoreSlot& s, std::uintptr_t generation);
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

std::uint32_t timer_wait(TimerSlot& s, std::uintptr_t generation, std::uint32_t timeout_ms);
void wake_timer_sleepers(TimerSlot& s);
Handle timer_create(const char* name);
std::int32_t timer_set(Handle timer, std::int64_t due_100ns, std::int32_t period_ms);
std::uint32_t time_begin_period(std::uint32_t ms);

// ---- Thread (thread.cpp) ----------------------------------------------------

// Acquires a thread if it has ended. Caller holds s.mutex.
inline bool try_acquire(const ThreadSlot& s) { return s.finished; }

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
