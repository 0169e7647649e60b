// The application's debuggable variables, listed once, in debug-index order.
//
// The debugger's table of rows, the variables file that hosts read names
// from, and every test that walks the variables expand the same list, so an
// index, a name and a cell can never disagree.
//
//   PLC_DEBUG_VARIABLES(GLOBAL, VAR, REF) expands, in index order, to
//     GLOBAL(name)            a CONFIG0 global: cell CONFIG0__<name>,
//                             full name "CONFIG0.<name>", a BOOL value cell
//     VAR(instance, name)     a program's own variable: cell
//                             RES0__<instance>.<name>, full name
//                             "RES0.<instance>.<name>", a BOOL value cell
//     REF(instance, name)     a program's external: its bound cell
//                             RES0__<instance>.<name>, pointing at the
//                             global <name>; a BOOL bound cell
//
//   indexes  0..15  CONFIG0.IN0..IN15          16..30  CONFIG0.OUT0..OUT14
//           31..47  INSTANCE0 BIT0..BIT16      48..63  INSTANCE0 IN0..IN15 (bound)
//           64..79  INSTANCE1 IN0..IN15 (bound)  80..94  INSTANCE1 OUT0..OUT14 (bound)
//           95      INSTANCE1 OR_OUT
//
// Only the preprocessor is used, so hosts' build tools can include it too.
#pragma once

#include "include/plcapp.h"

#define PLC_INBITINTERFACE_LOCALS(X, inst)                                                    \
  X(inst, BIT0) X(inst, BIT1) X(inst, BIT2) X(inst, BIT3) X(inst, BIT4) X(inst, BIT5)         \
  X(inst, BIT6) X(inst, BIT7) X(inst, BIT8) X(inst, BIT9) X(inst, BIT10) X(inst, BIT11)       \
  X(inst, BIT12) X(inst, BIT13) X(inst, BIT14) X(inst, BIT15) X(inst, BIT16)

#define PLC_INPUT_EXTERNALS(X, inst)                                                          \
  X(inst, IN0) X(inst, IN1) X(inst, IN2) X(inst, IN3) X(inst, IN4) X(inst, IN5)               \
  X(inst, IN6) X(inst, IN7) X(inst, IN8) X(inst, IN9) X(inst, IN10) X(inst, IN11)             \
  X(inst, IN12) X(inst, IN13) X(inst, IN14) X(inst, IN15)

#define PLC_OUTPUT_EXTERNALS(X, inst)                                                         \
  X(inst, OUT0) X(inst, OUT1) X(inst, OUT2) X(inst, OUT3) X(inst, OUT4) X(inst, OUT5)         \
  X(inst, OUT6) X(inst, OUT7) X(inst, OUT8) X(inst, OUT9) X(inst, OUT10) X(inst, OUT11)       \
  X(inst, OUT12) X(inst, OUT13) X(inst, OUT14)

// INBITINTERFACE: 17 locals, then 16 externals.
#define PLC_INBITINTERFACE_EXTERNALS(X, inst) PLC_INPUT_EXTERNALS(X, inst)
// INOUTCHK: 31 externals, then its one local.
#define PLC_INOUTCHK_EXTERNALS(X, inst) PLC_INPUT_EXTERNALS(X, inst) PLC_OUTPUT_EXTERNALS(X, inst)
#define PLC_INOUTCHK_LOCALS(X, inst) X(inst, OR_OUT)

#define PLC_DEBUG_VARIABLES(GLOBAL, VAR, REF)         \
  PLC_CONFIG0_GLOBALS(GLOBAL)                         \
  PLC_INBITINTERFACE_LOCALS(VAR, INSTANCE0)           \
  PLC_INBITINTERFACE_EXTERNALS(REF, INSTANCE0)        \
  PLC_INOUTCHK_EXTERNALS(REF, INSTANCE1)              \
  PLC_INOUTCHK_LOCALS(VAR, INSTANCE1)

// 96 rows.
#define PLC_DEBUG_VARIABLE_ONE(...) +1
#define PLC_DEBUG_VARIABLE_COUNT \
  (0 PLC_DEBUG_VARIABLES(PLC_DEBUG_VARIABLE_ONE, PLC_DEBUG_VARIABLE_ONE, PLC_DEBUG_VARIABLE_ONE))
