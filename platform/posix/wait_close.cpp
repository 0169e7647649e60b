// Waiting on and closing a handle of any kind. The kind bits of the handle
// pick its table; a live semaphore or timer is waited for lock-free in its
// own file; threads, and handles that reached us before their creation was
// visible, go through the slot lock here.

#include "platform/posix/posix_handles.h"

#include <chrono>

namespace plat::posix {
namespace {

// The part of a close every kind shares: the slot is free and its
// generation moves on, so the handle goes stale. Caller holds s.mutex.
void end_generation(SlotHeader& s) {
  s.open = false;
  s.generation = s.generation == kMaxGeneration ? 0 : s.generation + 1;  // every value of its bits
}

// Waits on a semaphore or timer that is not live for this handle as far as
// its lock-free words tell: one whose creation the lock has still to make
// visible, or a closed or stale one.
template <typename S, typename Wait>
std::uint32_t wait_locked(S& s, std::uintptr_t generation, Wait wait_live) {
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Also catches a close, and a reuse of the slot.
    if (!live(s, generation)) return fail(kErrorInvalidHandle, kWaitFailed);
  }
  // The lock has made the words visible now.
  return wait_live();
}

std::uint32_t thread_wait(ThreadSlot& s, std::uintptr_t generation, std::uint32_t timeout_ms) {
  const bool infinite = timeout_ms == kInfinite;
  const std::int64_t limit = deadline_after_ms(timeout_ms);

  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    // Also catches a close, and a reuse of the slot, while we slept.
    if (!live(s, generation)) return fail(kErrorInvalidHandle, kWaitFailed);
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

// Retires the object of `generation` under the slot lock, after `keep` has
// read what the close still needs from it; false if the handle is not live.
template <typename S, typename Keep>
bool retire_live(S& s, std::uintptr_t generation, Keep keep) {
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!live(s, generation)) return false;
  keep(s);
  retire(s);
  return true;
}

}  // namespace

// Ends the object in a slot: its handle goes stale and every thread blocked
// on it wakes to find that out. Caller holds s.mutex. Threads asleep on a
// semaphore's or timer's futex are woken by wake_semaphore_sleepers() /
// wake_timer_sleepers(), which the caller runs after dropping the lock and
// before the slot goes back to the table.
void retire(SemaphoreSlot& s) {
  end_generation(s);
  s.word.store(tag_of(s.generation));  // not live: every CAS on it fails
  s.changed.notify_all();
}
void retire(TimerSlot& s) {
  end_generation(s);
  s.owner.store(0);               // before the word: see "Timer word"
  s.word.fetch_or(kTimerClosed);  // every waiter's CAS fails, and it sees the close
  s.changed.notify_all();
}
void retire(ThreadSlot& s) {
  end_generation(s);
  s.changed.notify_all();
}

std::uint32_t wait(Handle object, std::uint32_t timeout_ms) {
  switch (kind_bits(object)) {
    case Kind::kSemaphore: {
      const Ref<SemaphoreSlot> r = find<SemaphoreSlot>(object);
      if (!r.slot) break;
      SemaphoreSlot& s = *r.slot;
      // A live semaphore of this handle is waited for without the lock.
      if (owns(s.word.load(), r.generation)) return semaphore_wait(s, r.generation, timeout_ms);
      return wait_locked(s, r.generation, [&] { return semaphore_wait(s, r.generation, timeout_ms); });
    }
    case Kind::kTimer: {
      const Ref<TimerSlot> r = find<TimerSlot>(object);
      if (!r.slot) break;
      TimerSlot& s = *r.slot;
      if (s.owner.load() == owner_of(r.generation)) return timer_wait(s, r.generation, timeout_ms);
      return wait_locked(s, r.generation, [&] { return timer_wait(s, r.generation, timeout_ms); });
    }
    case Kind::kThread: {
      const Ref<ThreadSlot> r = find<ThreadSlot>(object);
      if (!r.slot) break;
      return thread_wait(*r.slot, r.generation, timeout_ms);
    }
    case Kind::kNone:
      break;
  }
  return fail(kErrorInvalidHandle, kWaitFailed);
}

std::int32_t close(Handle object) {
  switch (kind_bits(object)) {
    case Kind::kSemaphore: {
      const Ref<SemaphoreSlot> r = find<SemaphoreSlot>(object);
      if (!r.slot) break;
      SemaphoreSlot& s = *r.slot;
      if (owns(s.word.load(), r.generation)) let_woken_sleepers_take(s, r.generation);
      if (!retire_live(s, r.generation, [](SemaphoreSlot&) {})) break;
      // Before give_back: no new semaphore in this slot may see our sleepers.
      wake_semaphore_sleepers(s);
      give_back(s);
      return 1;
    }
    case Kind::kTimer: {
      const Ref<TimerSlot> r = find<TimerSlot>(object);
      if (!r.slot) break;
      TimerSlot& s = *r.slot;
      if (!retire_live(s, r.generation, [](TimerSlot&) {})) break;
      wake_timer_sleepers(s);
      give_back(s);
      return 1;
    }
    case Kind::kThread: {
      const Ref<ThreadSlot> r = find<ThreadSlot>(object);
      if (!r.slot) break;
      ThreadSlot& s = *r.slot;
      bool finished = false;
      pthread_t thread{};
      if (!retire_live(s, r.generation, [&](ThreadSlot& t) {
            finished = t.finished;
            thread = t.id;
          })) {
        break;
      }
      // Join and detach happen outside the lock: a finished thread may still
      // be on its way out of thread_main, which takes that lock.
      if (finished) {
        pthread_join(thread, nullptr);
      } else {
        pthread_detach(thread);
      }
      give_back(s);
      return 1;
    }
    case Kind::kNone:
      break;
  }
  return fail(kErrorInvalidHandle, 0);
}

}  // namespace plat::posix
