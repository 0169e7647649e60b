// The PLC's clock: the time base of the standard timers. The cycle driver
// publishes it once per cycle, before the programs run: the monotonic clock
// at the cycle's start, counted from the run's first cycle (time 0) and
// rounded to the nearest whole tick. It never steps with the wall clock,
// every block of a cycle sees one instant, a cycle late by less than half a
// tick reads the time of an on-time one, and lost or coalesced ticks still
// count (a timer never runs slow under load).
#pragma once

#include <cstdint>

#include "include/plc_types.h"

namespace plc {

// The PLC's clock as this cycle published it, in ns.
IEC_TIME plc_time();
// Publishes a time as it is: a test's fake clock, or a host that runs
// config_run__ itself.
void set_plc_time(IEC_TIME now);
// At every start: the next cycle is the run's first, at time 0.
void restart_plc_clock();
// The cycle driver, once per cycle: `monotonic_ns` the monotonic clock at
// the cycle's start, `tick_ns` the tick period (0: no rounding). What it publishes never runs
// back within a run (a re-phased tick may round to one time twice).
void plc_clock_cycle(std::int64_t monotonic_ns, std::uint64_t tick_ns);

}  // namespace plc
