// Counting semaphore. The cycle thread try-waits and releases one every
// cycle and must never block on a lock, so its count lives in one atomic
// word and sleeping waiters park on a futex (see "Semaphore word"). Try-wait
// and release of a live semaphore never take the slot lock, also while host
// threads sleep on it; only create and close do.

#include "platform/posix/posix_handles.h"

#include <sched.h>

namespace plat::posix {
namespace {

// ---- Semaphore word ----------------------------------------------------------
//
// word = tag << 32 | kLive | count. The tag is the low 32 bits of the
// generation of the semaphore's handle; kLive is set only while the slot
// holds a live semaphore. A handle owns the word when its tag matches and
// kLive is set, so after a close (kLive cleared, tag moved on to the next
// generation) and after any reuse of the slot, a stale handle's try-wait or
// release fails. Tags repeat only after 2^32 reuses of one slot, which no
// holder of a stale handle lives to see.
//
// Try-wait and release are CAS loops on the word. Waiters that must sleep
// park on the futex word `wake`:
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

enum class Take { kAcquired, kEmpty, kGone };

Take try_take(SemaphoreSlot& s, std::uintptr_t generation) {
  std::uint64_t word = s.word.load();
  for (;;) {
    if (!owns(word, generation)) return Take::kGone;
    if ((word & kCountMask) == 0) return Take::kEmpty;
    if (s.word.compare_exchange_weak(word, word - 1)) return Take::kAcquired;
  }
}

// Sleeps on an empty semaphore until a count is taken, the timeout passes
// or the semaphore is closed. Lock-free; see "Semaphore word".
std::uint32_t semaphore_sleep(SemaphoreSlot& s, std::uintptr_t generation, std::uint32_t timeout_ms) {
  const bool infinite = timeout_ms == kInfinite;
  const std::int64_t limit = deadline_after_ms(timeout_ms);
  // Counted as a sleeper until the wait ends, also between a wake and the
  // take that follows it, so that a close can tell a count is still wanted.
  s.sleepers.fetch_add(1);
  for (;;) {
    const std::uint32_t seq = s.wake.load();
    const Take take = try_take(s, generation);
    if (take != Take::kEmpty) {
      s.sleepers.fetch_sub(1);
      return take == Take::kAcquired ? kWaitObject0 : fail(kErrorInvalidHandle, kWaitFailed);
    }
    timespec relative{};
    const timespec* timeout = nullptr;
    if (!infinite) {
      const std::int64_t now = monotonic_now_ns();
      if (now >= limit) {
        s.sleepers.fetch_sub(1);
        return kWaitTimeout;
      }
      const std::int64_t left = limit - now;
      relative.tv_sec = static_cast<time_t>(left / 1000000000);
      relative.tv_nsec = static_cast<long>(left % 1000000000);
      timeout = &relative;
    }
    // Returns on a wake, a changed seq, a signal or the timeout; the loop
    // retries the take in every case before it looks at the clock again.
    futex_wait(s.wake, seq, timeout);
  }
}

}  // namespace

std::uint32_t semaphore_wait(SemaphoreSlot& s, std::uintptr_t generation, std::uint32_t timeout_ms) {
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

void wake_semaphore_sleepers(SemaphoreSlot& s) {
  s.wake.fetch_add(1);  // a waiter between reading seq and sleeping returns at once
  futex_wake(s.wake, INT_MAX);
}

Handle semaphore_create(std::int32_t initial, std::int32_t maximum) {
  if (initial < 0 || maximum <= 0 || initial > maximum) return fail(kErrorInvalidParameter, Handle{});
  return open_slot<SemaphoreSlot>([&](SemaphoreSlot& s) {
    s.maximum.store(static_cast<std::uint32_t>(maximum), std::memory_order_relaxed);
    // Publishes the maximum with the word: whoever sees this tag sees it.
    s.word.store(tag_of(s.generation) | kLive | static_cast<std::uint32_t>(initial));
  });
}

// Lock-free; runs on the cycle thread. See "Semaphore word".
std::int32_t semaphore_release(Handle sem) {
  // A handle of another kind, too, is no semaphore of ours.
  const Ref<SemaphoreSlot> r = find<SemaphoreSlot>(sem);
  if (!r.slot) return fail(kErrorInvalidHandle, 0);
  SemaphoreSlot& s = *r.slot;
  std::uint64_t word = s.word.load();
  for (;;) {
    if (!owns(word, r.generation)) return fail(kErrorInvalidHandle, 0);
    // A maximum from a later semaphore in this slot is harmless: the word
    // has changed too, so the CAS fails and the next round sees the tag.
    if ((word & kCountMask) >= s.maximum.load(std::memory_order_relaxed)) {
      return fail(kErrorTooManyPosts, 0);
    }
    if (s.word.compare_exchange_weak(word, word + 1)) break;
  }
  if (s.sleepers.load() > 0) {
    s.wake.fetch_add(1);
    futex_wake(s.wake, 1);
  }
  return 1;
}

// The kernel hands a released count to a thread already waiting, so a
// release followed at once by a close still lets that waiter go with
// success (stopPLC relies on it for the debug hand-over and the Python
// wake-up). Our sleepers take their count only once awake: give those
// woken for one the moment they need, bounded so that a close never hangs.
void let_woken_sleepers_take(SemaphoreSlot& s, std::uintptr_t generation) {
  const std::int64_t until = monotonic_now_ns() + 100 * 1000000;
  for (;;) {
    const std::uint64_t word = s.word.load();
    if (!owns(word, generation) || (word & kCountMask) == 0 || s.sleepers.load() == 0) return;
    if (monotonic_now_ns() >= until) return;
    sched_yield();
  }
}

}  // namespace plat::posix
