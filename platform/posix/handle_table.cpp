// The handle table: every semaphore, timer and thread we hand out lives in
// a slot here, named by its index and the slot's generation.

#include "platform/posix/posix_handles.h"

#include <bit>
#include <new>

namespace plat::posix {
namespace {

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

}  // namespace

Ref decode(Handle h) {
  const auto value = reinterpret_cast<std::uintptr_t>(h);
  const std::uintptr_t generation = value >> kSlotBits;
  const std::size_t index = value & kIndexMask;
  Table& t = table();
  if (generation == 0 || index >= t.slot_count.load(std::memory_order_acquire)) return {nullptr, 0};
  return {&t.at(index), generation};
}

bool claim_slot(std::size_t* index) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.free_mutex);
  if (t.open >= t.limit) return fail(kErrorNoSystemResources, false);
  if (t.free_head == kNoSlot) {
    if (const std::uint32_t error = t.grow(); error != 0) return fail(error, false);
  }
  *index = t.free_head;
  t.free_head = t.at(*index).next_free;
  ++t.open;
  return true;
}

Slot& slot_at(std::size_t index) { return table().at(index); }

// Returns a retired slot to the free list. Called without the slot lock.
void give_back(Slot& s) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.free_mutex);
  s.next_free = t.free_head;
  t.free_head = static_cast<std::uint32_t>(t.index_of(s));
  --t.open;
}

// ---- Handle counts, for tests ----------------------------------------------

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
