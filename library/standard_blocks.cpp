// The standard function blocks and the PLC's clock (library/standard_blocks.h
// says what each does and which clock the timers read).
//
//   timers       TON, TOF, TP: one phase machine each over one layout
//   counters     CTU, CTD, CTUD, one template per block over the CV type
//   edges        R_TRIG, F_TRIG
//   bistables    SR, RS
#include "library/standard_blocks.h"

#include <limits>

#include "library/cells.h"

namespace {

using plc::read;
using plc::write;

// ---- timers ----
enum Phase : IEC_USINT { kIdle = 0, kTiming = 1, kElapsed = 2, kOn = 3 };

void init_timer(TON* t, IEC_BOOL retain) {
  plc::init_value(t->IN, 0, retain);
  plc::init_value(t->PT, IEC_TIME{0}, retain);
  plc::init_value(t->Q, 0, retain);
  plc::init_value(t->ET, IEC_TIME{0}, retain);
  plc::init_value(t->STATE, kIdle, retain);
  plc::init_value(t->START, plc::kNotStarted, 0);  // never retained: a new run's clock starts at 0
}

IEC_TIME preset(TON* t) {
  const IEC_TIME pt = read(t->PT);
  return pt < 0 ? 0 : pt;
}

// Begins a phase now.
void start(TON* t, IEC_TIME now) { write(t->START, now); }

// Time since the phase began. A phase restored from a retained instance has
// no START in this run: it goes on from the ET it had.
IEC_TIME elapsed(TON* t, IEC_TIME now) {
  IEC_TIME begun = read(t->START);
  if (begun == plc::kNotStarted) {
    IEC_TIME so_far = read(t->ET);
    if (so_far < 0) so_far = 0;
    if (__builtin_sub_overflow(now, so_far, &begun)) begun = now;
    write(t->START, begun);
  }
  IEC_TIME since = 0;
  if (__builtin_sub_overflow(now, begun, &since) || since < 0) return now > begun ? INT64_MAX : 0;
  return since;
}

void outputs(TON* t, IEC_BOOL q, IEC_TIME et, IEC_USINT phase) {
  write(t->Q, q);
  write(t->ET, et);
  write(t->STATE, phase);
}

// TON: Q goes TRUE once IN has been TRUE for PT, and FALSE with IN.
void on_delay(TON* t) {
  const IEC_TIME now = plc::plc_time();
  const IEC_TIME pt = preset(t);
  if (read(t->IN) == 0) return outputs(t, 0, 0, kIdle);
  IEC_USINT phase = read(t->STATE);
  if (phase != kTiming && phase != kElapsed) {
    phase = kTiming;
    start(t, now);
  }
  if (phase == kTiming) {
    const IEC_TIME e = elapsed(t, now);
    if (e < pt) return outputs(t, 0, e, kTiming);
  }
  outputs(t, 1, pt, kElapsed);
}

// TOF: Q is TRUE while IN is, and for PT after IN falls.
void off_delay(TON* t) {
  const IEC_TIME now = plc::plc_time();
  const IEC_TIME pt = preset(t);
  if (read(t->IN) != 0) return outputs(t, 1, 0, kOn);
  IEC_USINT phase = read(t->STATE);
  if (phase == kOn) {
    phase = kTiming;
    start(t, now);
  }
  if (phase == kTiming) {
    const IEC_TIME e = elapsed(t, now);
    if (e < pt) return outputs(t, 1, e, kTiming);
    return outputs(t, 0, pt, kElapsed);
  }
  if (phase == kElapsed) return outputs(t, 0, pt, kElapsed);
  outputs(t, 0, 0, kIdle);  // IN has not been TRUE yet
}

// TP: a rising edge of IN gives a pulse of PT on Q, whatever IN does during
// it; afterwards ET shows PT until IN is FALSE. Idle means IN was FALSE at
// the last call (or there was none), so IN TRUE when idle is the edge.
void pulse(TON* t) {
  const IEC_TIME now = plc::plc_time();
  const IEC_TIME pt = preset(t);
  const bool in = read(t->IN) != 0;
  IEC_USINT phase = read(t->STATE);
  if (phase != kTiming && phase != kElapsed) phase = kIdle;
  if (phase == kIdle && in) {
    phase = kTiming;
    start(t, now);
  }
  if (phase == kTiming) {
    const IEC_TIME e = elapsed(t, now);
    if (e < pt) return outputs(t, 1, e, kTiming);
    phase = kElapsed;
  }
  if (phase == kElapsed && in) return outputs(t, 0, pt, kElapsed);
  outputs(t, 0, 0, kIdle);
}

// ---- counters ----
// CV never leaves its type's range; the standard's PVmax and PVmin are the
// type's limits. CU and CD count their rising edges, seen at every call.
bool rising(PLC_BOOL_CELL& input, PLC_BOOL_CELL& previous) {
  const IEC_BOOL now = read(input);
  const bool edge = now != 0 && read(previous) == 0;
  write(previous, now);
  return edge;
}

template <class T>
using Limits = std::numeric_limits<T>;

template <class Block>
void init_up(Block* c, IEC_BOOL retain) {
  plc::init_value(c->CU, 0, retain);
  plc::init_value(c->R, 0, retain);
  plc::init_value(c->PV, 0, retain);
  plc::init_value(c->Q, 0, retain);
  plc::init_value(c->CV, 0, retain);
  plc::init_value(c->CU_PREV, 0, retain);
}
template <class Block>
void count_up(Block* c) {
  using T = decltype(c->CV.value);
  const bool up = rising(c->CU, c->CU_PREV);
  if (read(c->R) != 0) {
    write(c->CV, T{0});
  } else if (up && read(c->CV) < Limits<T>::max()) {
    write(c->CV, static_cast<T>(read(c->CV) + 1));
  }
  write(c->Q, read(c->CV) >= read(c->PV) ? 1 : 0);
}

template <class Block>
void init_down(Block* c, IEC_BOOL retain) {
  plc::init_value(c->CD, 0, retain);
  plc::init_value(c->LD, 0, retain);
  plc::init_value(c->PV, 0, retain);
  plc::init_value(c->Q, 0, retain);
  plc::init_value(c->CV, 0, retain);
  plc::init_value(c->CD_PREV, 0, retain);
}
template <class Block>
void count_down(Block* c) {
  using T = decltype(c->CV.value);
  const bool down = rising(c->CD, c->CD_PREV);
  if (read(c->LD) != 0) {
    write(c->CV, read(c->PV));
  } else if (down && read(c->CV) > Limits<T>::min()) {
    write(c->CV, static_cast<T>(read(c->CV) - 1));
  }
  write(c->Q, read(c->CV) <= T{0} ? 1 : 0);
}

template <class Block>
void init_up_down(Block* c, IEC_BOOL retain) {
  plc::init_value(c->CU, 0, retain);
  plc::init_value(c->CD, 0, retain);
  plc::init_value(c->R, 0, retain);
  plc::init_value(c->LD, 0, retain);
  plc::init_value(c->PV, 0, retain);
  plc::init_value(c->QU, 0, retain);
  plc::init_value(c->QD, 0, retain);
  plc::init_value(c->CV, 0, retain);
  plc::init_value(c->CU_PREV, 0, retain);
  plc::init_value(c->CD_PREV, 0, retain);
}
// R before LD; edges on CU and CD at the same call cancel.
template <class Block>
void count_up_down(Block* c) {
  using T = decltype(c->CV.value);
  const bool up = rising(c->CU, c->CU_PREV);
  const bool down = rising(c->CD, c->CD_PREV);
  if (read(c->R) != 0) {
    write(c->CV, T{0});
  } else if (read(c->LD) != 0) {
    write(c->CV, read(c->PV));
  } else if (up && !down) {
    if (read(c->CV) < Limits<T>::max()) write(c->CV, static_cast<T>(read(c->CV) + 1));
  } else if (down && !up) {
    if (read(c->CV) > Limits<T>::min()) write(c->CV, static_cast<T>(read(c->CV) - 1));
  }
  write(c->QU, read(c->CV) >= read(c->PV) ? 1 : 0);
  write(c->QD, read(c->CV) <= T{0} ? 1 : 0);
}

void init_edge(R_TRIG* e, IEC_BOOL retain) {
  plc::init_value(e->CLK, 0, retain);
  plc::init_value(e->Q, 0, retain);
  plc::init_value(e->M, 0, retain);
}

}  // namespace

extern "C" {

void TON_init__(TON* data, IEC_BOOL retain) { init_timer(data, retain); }
void TON_body__(TON* data) { on_delay(data); }
void TOF_init__(TOF* data, IEC_BOOL retain) { init_timer(data, retain); }
void TOF_body__(TOF* data) { off_delay(data); }
void TP_init__(TP* data, IEC_BOOL retain) { init_timer(data, retain); }
void TP_body__(TP* data) { pulse(data); }

#define PLC_COUNTER_OPERATIONS_(SUFFIX)                                                     \
  void CTU##SUFFIX##_init__(CTU##SUFFIX* data, IEC_BOOL retain) { init_up(data, retain); } \
  void CTU##SUFFIX##_body__(CTU##SUFFIX* data) { count_up(data); }                         \
  void CTD##SUFFIX##_init__(CTD##SUFFIX* data, IEC_BOOL retain) { init_down(data, retain); } \
  void CTD##SUFFIX##_body__(CTD##SUFFIX* data) { count_down(data); }                       \
  void CTUD##SUFFIX##_init__(CTUD##SUFFIX* data, IEC_BOOL retain) { init_up_down(data, retain); } \
  void CTUD##SUFFIX##_body__(CTUD##SUFFIX* data) { count_up_down(data); }
PLC_COUNTER_OPERATIONS_()
PLC_COUNTER_OPERATIONS_(_DINT)
PLC_COUNTER_OPERATIONS_(_LINT)
PLC_COUNTER_OPERATIONS_(_UDINT)
PLC_COUNTER_OPERATIONS_(_ULINT)
#undef PLC_COUNTER_OPERATIONS_

void R_TRIG_init__(R_TRIG* data, IEC_BOOL retain) { init_edge(data, retain); }
void R_TRIG_body__(R_TRIG* data) {
  const IEC_BOOL clk = read(data->CLK);
  write(data->Q, clk != 0 && read(data->M) == 0 ? 1 : 0);
  write(data->M, clk);
}
void F_TRIG_init__(F_TRIG* data, IEC_BOOL retain) { init_edge(data, retain); }
void F_TRIG_body__(F_TRIG* data) {
  const IEC_BOOL clk = read(data->CLK);
  write(data->Q, clk == 0 && read(data->M) != 0 ? 1 : 0);
  write(data->M, clk);
}

void SR_init__(SR* data, IEC_BOOL retain) {
  plc::init_value(data->S1, 0, retain);
  plc::init_value(data->R, 0, retain);
  plc::init_value(data->Q1, 0, retain);
}
void SR_body__(SR* data) {
  const bool q1 = read(data->S1) != 0 || (read(data->R) == 0 && read(data->Q1) != 0);
  write(data->Q1, q1 ? 1 : 0);
}
void RS_init__(RS* data, IEC_BOOL retain) {
  plc::init_value(data->S, 0, retain);
  plc::init_value(data->R1, 0, retain);
  plc::init_value(data->Q1, 0, retain);
}
void RS_body__(RS* data) {
  const bool q1 = read(data->R1) == 0 && (read(data->S) != 0 || read(data->Q1) != 0);
  write(data->Q1, q1 ? 1 : 0);
}

}  // extern "C"
