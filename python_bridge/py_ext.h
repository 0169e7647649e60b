// What the Python bridge shows the rest of the library and its tests beyond
// the exported interface: the bits of the per-cycle state word and the size
// of the request queue.
#pragma once

#include <cstdint>

namespace plc::py {

// Bits of the bridge's state word.
inline constexpr std::int32_t kLockHeld = 1;  // this cycle holds the Python lock
inline constexpr std::int32_t kWakeHost = 2;  // a request was queued this cycle
inline constexpr std::int32_t kClosed = 4;    // shut down: PythonIterator returns null

// Requests that can wait for the host at one time. A block has at most one
// request in the queue, so this many Python block instances are served
// without ever waiting for a free slot; beyond it, a block stays armed and
// queues its request in a later cycle.
inline constexpr std::uint32_t kEvalQueueSize = 64;

// The state word as the host side reads it.
std::int32_t python_state();

}  // namespace plc::py
