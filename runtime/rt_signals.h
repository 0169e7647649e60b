// RT-to-nRT signals: the record behind the opaque pointer and the allocator
// it comes from, which tests swap to exercise an allocation failure.
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace plc {

struct RtSignal {
  plat::Handle semaphore;  // initial count 1, maximum 1
};

// Hands out the record's memory: std::malloc unless replaced. A replacement
// returns null or a block std::free accepts.
using SignalAlloc = void* (*)(std::size_t);
SignalAlloc& signal_allocator();

}  // namespace plc
