// What the runtime's own modules share beyond the exported interface.
#pragma once

#include <cstdint>

#include "include/plc_types.h"

namespace plc {

// __CURRENT_TIME read as one consistent pair, whichever thread asks.
IEC_TIMESPEC current_time();

// Arms the cycle timer as PLC_SetTimer does and reports how it went: the
// platform's non-zero result, or on failure the length of the message
// printed.
std::int32_t set_cycle_timer(std::uint64_t next_ns, std::uint64_t period_ns);
// The same, except that for a first expiry due within a millisecond a
// timer already running that period with an expiry within a millisecond of
// it is left alone (result 1).
std::int32_t move_cycle_timer(std::uint64_t next_ns, std::uint64_t period_ns);

// Logs a failure while running at level 0, as "<what>, error: <code>" and
// a zero byte: from any thread, the cycle thread included (a fixed buffer,
// no allocation, no lock). Returns what LogMessage returned.
std::int32_t log_failure(const char* what, std::uint32_t code);

}  // namespace plc
