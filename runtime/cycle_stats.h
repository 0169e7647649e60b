// Cycle timing: the timer's schedule as armed, the per-cycle measurement
// and the cycle thread's priority and CPU requests (exported side in
// include/plcapp.h).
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

// Whether the timer, as last armed, already has an expiry within
// `tolerance_ns` of `at_ns` (monotonic) and runs at `period_ns`. False while
// the schedule is unknown.
bool cycle_schedule_has_expiry_near(std::int64_t at_ns, std::int64_t period_ns, std::int64_t tolerance_ns);

// startPLC, before the cycle thread exists: everything back to zero.
void cycle_stats_clear();

// The cycle thread, after a cycle started by an expiry: records one cycle
// that woke at `woke_ns` and ended at `ended_ns`. Lock-free, no allocation.
void cycle_stats_record(std::int64_t woke_ns, std::int64_t ended_ns);

// The histogram bucket of a latency (see PLC_CYCLE_STATS).
std::uint32_t latency_bucket(std::int64_t latency_ns);

// The priority asked for with PLC_SetRealTimePriority (0: normal).
std::int32_t requested_cycle_priority();
// The CPU asked for with PLC_SetCycleCpu (-1: any).
std::int32_t requested_cycle_cpu();
// startPLC, before it starts the cycle thread: forgets the last start's
// outcome.
void begin_cycle_tuning();
// The cycle thread, before its first wait: names itself plc-cycle, applies
// the priority and CPU asked for to itself and touches the stack it will
// use, so that no cycle runs untuned or takes a page fault there.
void prepare_cycle_thread();
// startPLC, with the new cycle thread: waits until that thread has applied
// its tuning (bounded) and prints each refusal once.
void report_cycle_tuning(void* thread);

}  // namespace plc
