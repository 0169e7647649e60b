// The library's reading of a time value (IEC_TIMESPEC).
//
// Its seconds are a signed 32-bit field, as the interface says, so on
// 2038-01-19 at 03:14:08 UTC they jump from 2,147,483,647 to -2,147,483,648.
// Inside the library every time that is computed with takes them as
// unsigned, seconds since 1970 until 2106-02-07 06:28:15 UTC, so that
// differences across that moment come out as the seconds that really
// passed. Every layer that computes with a time value (tick alignment, the
// retain store's save throttle) goes through these two helpers.
#pragma once

#include <cstdint>

#include "include/plc_types.h"

namespace plc {

// Nanoseconds since 1970-01-01 00:00:00 UTC, the seconds read as unsigned.
inline std::int64_t ns_since_epoch(const IEC_TIMESPEC& t) {
  return std::int64_t{static_cast<std::uint32_t>(t.tv_sec)} * 1000000000 + t.tv_nsec;
}

// later - earlier in nanoseconds; negative when `later` is the earlier one.
inline std::int64_t ns_between(const IEC_TIMESPEC& later, const IEC_TIMESPEC& earlier) {
  return ns_since_epoch(later) - ns_since_epoch(earlier);
}

}  // namespace plc
