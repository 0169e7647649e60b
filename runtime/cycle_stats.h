// Cycle timing: the timer's schedule as armed, the per-cycle measurement
// and the real-time priority request (exported side in include/plcapp.h).
#pragma once

#include <cstdint>

#include "include/plcapp.h"

namespace plc {

// Host threads, after a successful arming: the first expiry is due
// `first_delay_ns` after `armed_at_ns` (monotonic), then every `period_ns`.
void cycle_schedule_armed(std::int64_t armed_at_ns, std::int64_t first_delay_ns, std::int64_t period_ns);
// Host threads: expiries from now on follow no schedule we know; the cycles
// they start are not measured.
void cycle_schedule_unknown();

// startPLC, before the cycle thread exists: everything back to zero.
void cycle_stats_clear();

// The cycle thread, after a cycle started by an expiry: records one cycle
// that woke at `woke_ns` and ended at `ended_ns`. Lock-free, no allocation.
void cycle_stats_record(std::int64_t woke_ns, std::int64_t ended_ns);

// The histogram bucket of a latency (see PLC_CYCLE_STATS).
std::uint32_t latency_bucket(std::int64_t latency_ns);

// The priority asked for with PLC_SetRealTimePriority (0: normal).
std::int32_t requested_cycle_priority();
// startPLC, with the new cycle thread: applies the priority asked for, and
// prints a refusal once.
void apply_cycle_priority(void* thread);
// The cycle thread, before its first wait: names itself plc-cycle, and
// touches the stack it will use when a real-time priority was asked for,
// so no cycle takes a page fault.
void prepare_cycle_thread();

}  // namespace plc
