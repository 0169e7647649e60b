// The task watchdog (exported side in include/plcapp.h): what the cycle
// thread publishes about each cycle, the watchdog thread that catches a
// cycle which never ends, and what the lifecycle asks of it.
#pragma once

#include <cstdint>

namespace plc {

// startPLC, before the cycle thread exists: takes the settings of
// PLC_SetWatchdog for this start, clears the figures and, when the watchdog
// is on, starts its thread. False (the failure printed) when that thread
// cannot be created.
bool watchdog_start();
// stopPLC, once the cycle thread has ended or been given up: ends the
// watchdog thread. Safe when none runs.
void watchdog_stop();
// Whether the watchdog is on for the current start.
bool watchdog_on();
// How long stopPLC waits for a cycle thread that is in a cycle before it
// gives it up (ns); only meaningful while the watchdog is on.
std::int64_t watchdog_stop_bound_ns();

// The cycle thread, around every cycle it runs: `woke_ns` and `ended_ns`
// are the monotonic readings the statistics take too. A few relaxed atomic
// stores; nothing when the watchdog is off.
void watchdog_cycle_begin(std::int64_t woke_ns);
void watchdog_cycle_end(std::int64_t woke_ns, std::int64_t ended_ns);
// The cycle thread, before each cycle: true once a STOP trip means no
// further cycle may start.
bool watchdog_halted();
// stopPLC: the monotonic time the cycle in progress woke at, or 0 when the
// cycle thread is between cycles.
std::int64_t watchdog_cycle_in_progress();

}  // namespace plc
