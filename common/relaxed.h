// Relaxed atomic access to plain exported objects.
//
// The exported data keep their plain C types; wherever two threads share
// one, the library reads and writes it through these helpers: a plain load
// or store in the machine code, and no data race for the checker. It lives
// in common/, the helpers every layer uses (runtime, debugger, application),
// so none of them reaches into another's folder for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace plc {

template <class T>
inline T load(T& object) {
  return std::atomic_ref<T>(object).load(std::memory_order_relaxed);
}
template <class T>
inline void store(T& object, T value) {
  std::atomic_ref<T>(object).store(value, std::memory_order_relaxed);
}

// Copies `count` bytes one relaxed byte at a time: for cells, slots and
// targets that the cycle's programs read or write while another thread
// copies into or out of them. Source and destination must not overlap.
inline void copy_relaxed(void* to, const void* from, std::size_t count) {
  auto* dst = static_cast<std::uint8_t*>(to);
  auto* src = static_cast<std::uint8_t*>(const_cast<void*>(from));
  for (std::size_t i = 0; i < count; ++i) store(dst[i], load(src[i]));
}

}  // namespace plc
