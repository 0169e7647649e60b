// The IEC 61131-3 standard function blocks of the runtime's library: the
// timers TON, TOF and TP, the counters CTU, CTD and CTUD (over INT, and as
// CTU_DINT ... CTUD_ULINT over the wider integers), the edge detectors
// R_TRIG and F_TRIG and the bistables SR and RS. Their instance structs are
// in include/plc_types.h, so hand-written applications and hosts lay them out
// themselves; code plcc generates declares and calls them by these names.
// Every block has NAME_init__(data, retain) and NAME_body__(data), as every
// POU: init sets each cell to its initial value and, with `retain`, adds
// flag_retain to every cell but a timer's START; a body reads its inputs'
// value bytes and writes no forced cell.
//
// The PLC's clock. A timer measures time on the clock the cycle driver
// publishes once per cycle, before the programs run: the monotonic clock at
// the cycle's start, counted from the run's first cycle (time 0) and rounded
// to the nearest whole tick. Why this one: it never steps with the wall
// clock, every block of a cycle sees one instant, a late cycle (jitter below
// half a tick) reads the same time as an on-time one, and ticks the timer
// lost or coalesced still count, so a timer never runs slow under load.
// Tests and hosts that drive cycles themselves publish their own times
// (set_plc_time, runtime/plc_clock.h): a fake clock gives exact ET and Q at
// chosen cycles.
//
// Timer rules, where the standard leaves room: PT is read at every call (a
// change during timing moves the end; below ET it ends at once); once a
// timer has elapsed its Q holds until IN changes and ET shows PT; a
// negative PT acts as 0, so TON and TOF switch at the same call and TP gives
// no pulse; a clock read earlier than START (a clock set back) counts as no
// time passed. Everything here runs on the cycle thread: no allocation, no
// lock, no blocking call.
#pragma once

#include <cstdint>

#include "include/plc_types.h"
#include "runtime/plc_clock.h"  // plc_time, set_plc_time

extern "C" {

#define PLC_STANDARD_BLOCK_OPERATIONS_(NAME)          \
  void NAME##_init__(NAME* data, IEC_BOOL retain); \
  void NAME##_body__(NAME* data);
// Every block of the library by name, once.
#define PLC_STANDARD_BLOCKS(X)                                                              \
  X(TON) X(TOF) X(TP) X(CTU) X(CTD) X(CTUD) X(CTU_DINT) X(CTD_DINT) X(CTUD_DINT) X(CTU_LINT) \
  X(CTD_LINT) X(CTUD_LINT) X(CTU_UDINT) X(CTD_UDINT) X(CTUD_UDINT) X(CTU_ULINT) X(CTD_ULINT) \
  X(CTUD_ULINT) X(R_TRIG) X(F_TRIG) X(SR) X(RS)
PLC_STANDARD_BLOCKS(PLC_STANDARD_BLOCK_OPERATIONS_)
#undef PLC_STANDARD_BLOCK_OPERATIONS_

}  // extern "C"

namespace plc {

// What START holds until the timer's phase begins in this run.
inline constexpr IEC_TIME kNotStarted = INT64_MIN;

}  // namespace plc
