// Waiting on and closing a handle of any kind. A live semaphore or timer is
// waited for lock-free in its own file; threads, and handles that reached
// us before their creation was visible, go through the slot lock here.

#include "platform/posix/posix_handles.h"

#include <chrono>

namespace plat::posix {

// Ends the object in a slot: its handle goes stale and every thread blocked
// on it wakes to find that out. Caller holds s.mutex. Threads asleep on a
// semaphore's futex are woken by wake_semaphore_sleepers(), which the caller
// runs after dropping the lock and before the slot goes back to the table.
void retire(Slot& s) {
  const bool semaphore = s.kind == Kind::kSemaphore;
  const bool timer = s.kind == Kind::kTimer;
  s.kind = Kind::kFree;
  s.generation = s.generation == kMaxGeneration ? 1 : s.generation + 1;
  if (semaphore) s.semaphore.word.store(tag_of(s.generation));  // not live: every CAS on it fails
  if (timer) {
    s.timer.owner.store(0);                // before the word: see "Timer word"
    s.timer.word.fetch_or(kTimerClosed);   // every waiter's CAS fails, and it sees the close
  }
  s.changed.notify_all();
}

std::uint32_t wait(Handle object, std::uint32_t timeout_ms) {
  const Ref r = decode(object);
  if (!r.slot) return fail(kErrorInvalidHandle, kWaitFailed);
  Slot& s = *r.slot;
  // A live semaphore or timer of this handle is waited for without the lock.
  if (owns(s.semaphore.word.load(), r.generation)) return semaphore_wait(s, r.generation, timeout_ms);
  if (s.timer.owner.load() == r.generation) return timer_wait(s, r.generation, timeout_ms);

  const bool infinite = timeout_ms == kInfinite;
  const std::int64_t limit = deadline_after_ms(timeout_ms);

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
    const std::int64_t now = monotonic_now_ns();
    if (try_acquire(s)) return kWaitObject0;
    if (!infinite && now >= limit) return kWaitTimeout;
    // Thread ends and closes notify us.
    if (!infinite) {
      s.changed.wait_for(lock, std::chrono::nanoseconds(limit - now));
    } else {
      s.changed.wait(lock);
    }
  }
}

std::int32_t close(Handle object) {
  const Ref r = decode(object);
  if (!r.slot) return fail(kErrorInvalidHandle, 0);
  Slot& s = *r.slot;
  if (owns(s.semaphore.word.load(), r.generation)) let_woken_sleepers_take(s, r.generation);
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
    finished = s.thread.finished;
    thread = s.thread.id;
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

}  // namespace plat::posix
