// The handle tables: every semaphore, timer and thread we hand out lives in
// a slot of its kind's table, named by the kind, its index and the slot's
// generation.

#include "platform/posix/posix_handles.h"

#include <bit>
#include <new>

namespace plat::posix {
namespace {

// Slots of one kind. Free lists and growth are guarded by the free_mutex
// all three tables share (creations and closes only); lookups take no lock.
template <typename S>
struct Table {
  S first[kFirstChunk];
  std::atomic<S*> chunks[kChunks] = {};
  std::atomic<std::size_t> slot_count{kFirstChunk};  // published after the chunk it covers
  // Slot 0 stays off the list: the index of no handle (see kNeverHandedOut).
  std::uint32_t free_head = kNeverHandedOut + 1;

  Table() {
    chunks[0].store(first, std::memory_order_relaxed);
    for (std::size_t i = 0; i < kFirstChunk; ++i) {
      first[i].next_free = i + 1 < kFirstChunk ? static_cast<std::uint32_t>(i + 1) : kNoSlot;
    }
    first[kNeverHandedOut].next_free = kNoSlot;
  }

  static unsigned chunk_of(std::size_t index) {
    return static_cast<unsigned>(std::bit_width(index / kFirstChunk + 1) - 1);
  }
  static std::size_t chunk_start(unsigned chunk) { return kFirstChunk * ((std::size_t{1} << chunk) - 1); }

  // The slot of a valid index, without a lock.
  S& at(std::size_t index) {
    const unsigned c = chunk_of(index);
    return chunks[c].load(std::memory_order_acquire)[index - chunk_start(c)];
  }
  std::size_t index_of(const S& s) {
    for (unsigned c = 0; c < kChunks; ++c) {
      S* chunk = chunks[c].load(std::memory_order_acquire);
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
    S* chunk = new (std::nothrow) S[size];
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

struct Tables {
  std::mutex free_mutex;  // guards every free list, growth and the counts; never nested in a slot lock
  std::size_t open = 0;           // handles of any kind handed out and not yet closed
  std::size_t limit = SIZE_MAX;   // tests may lower it; each table has its own bound besides
  Table<SemaphoreSlot> semaphores;
  Table<TimerSlot> timers;
  Table<ThreadSlot> threads;

  template <typename S>
  Table<S>& of();
};
template <>
Table<SemaphoreSlot>& Tables::of<SemaphoreSlot>() { return semaphores; }
template <>
Table<TimerSlot>& Tables::of<TimerSlot>() { return timers; }
template <>
Table<ThreadSlot>& Tables::of<ThreadSlot>() { return threads; }

// Never destroyed: a detached thread may still reach its slot while the
// process runs its exit handlers. Static storage rather than the heap, so
// unloading the library leaves nothing behind for a leak checker; grown
// chunks stay reachable from it.
Tables& tables() {
  alignas(Tables) static unsigned char storage[sizeof(Tables)];
  static Tables* const instance = new (storage) Tables;
  return *instance;
}

}  // namespace

template <typename S>
S* find_slot(std::size_t index) {
  Table<S>& t = tables().of<S>();
  if (index >= t.slot_count.load(std::memory_order_acquire)) return nullptr;
  return &t.at(index);
}

Kind kind_of(Handle h) {
  switch (kind_bits(h)) {
    case Kind::kSemaphore:
      return find<SemaphoreSlot>(h).slot ? Kind::kSemaphore : Kind::kNone;
    case Kind::kTimer:
      return find<TimerSlot>(h).slot ? Kind::kTimer : Kind::kNone;
    case Kind::kThread:
      return find<ThreadSlot>(h).slot ? Kind::kThread : Kind::kNone;
    case Kind::kNone:
      break;
  }
  return Kind::kNone;
}

template <typename S>
bool claim_slot(std::size_t* index) {
  Tables& t = tables();
  Table<S>& table = t.of<S>();
  std::lock_guard<std::mutex> lock(t.free_mutex);
  if (t.open >= t.limit) return fail(kErrorNoSystemResources, false);
  if (table.free_head == kNoSlot) {
    if (const std::uint32_t error = table.grow(); error != 0) return fail(error, false);
  }
  *index = table.free_head;
  table.free_head = table.at(*index).next_free;
  ++t.open;
  return true;
}

template <typename S>
void give_back(S& s) {
  Tables& t = tables();
  Table<S>& table = t.of<S>();
  std::lock_guard<std::mutex> lock(t.free_mutex);
  s.next_free = table.free_head;
  table.free_head = static_cast<std::uint32_t>(table.index_of(s));
  --t.open;
}

template SemaphoreSlot* find_slot<SemaphoreSlot>(std::size_t);
template TimerSlot* find_slot<TimerSlot>(std::size_t);
template ThreadSlot* find_slot<ThreadSlot>(std::size_t);
template bool claim_slot<SemaphoreSlot>(std::size_t*);
template bool claim_slot<TimerSlot>(std::size_t*);
template bool claim_slot<ThreadSlot>(std::size_t*);
template void give_back<SemaphoreSlot>(SemaphoreSlot&);
template void give_back<TimerSlot>(TimerSlot&);
template void give_back<ThreadSlot>(ThreadSlot&);

// ---- Handle counts, for tests ----------------------------------------------

std::size_t open_handles() {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.free_mutex);
  return t.open;
}
std::size_t handle_slots() {
  Tables& t = tables();
  return t.semaphores.slot_count.load(std::memory_order_acquire) +
         t.timers.slot_count.load(std::memory_order_acquire) +
         t.threads.slot_count.load(std::memory_order_acquire);
}
void set_handle_limit(std::size_t limit) {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.free_mutex);
  t.limit = limit == 0 ? SIZE_MAX : limit;
}

}  // namespace plat::posix
