// What the runtime's own modules share beyond the exported interface.
#pragma once

#include <cstdint>

#include "include/plc_types.h"
#include "runtime/report.h"  // log_failure, print_message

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

// The debug section's end of a run: called by the stop while it holds the
// section, after its reset of the lists. From then on suspendDebug hands the
// section straight on and fails, so no client registers into lists that
// the next start's __init_debug empties, and every client waiting for the
// section is still woken (a closed semaphore wakes nobody on Windows). The
// next start reopens it while it holds the new section.
void close_debug_section();
void open_debug_section();

}  // namespace plc
