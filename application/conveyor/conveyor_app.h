/* conveyor_app.h - a second application: a belt conveyor that delivers
 * parts into a tank, which a pump empties, with the shift's totals kept
 * across restarts.
 *
 * Configuration PLANT holds one global of every elementary type the library
 * supports; resource LINE runs task MAINTASK at every tick (10 ms by
 * default), with three program instances in this order:
 *   BELT0    BELT: while RUN and not JAM, ramps the belt SPEED up to
 *            SPEED_SET within RAMP, counts a part in PARTS for every 100 mm
 *            moved, adds the running time to RUN_NS, sets ALARMS bit 0 while
 *            JAM is TRUE; its LOGGER logs "conveyor jammed" at level 1 on
 *            each rising edge of JAM
 *   TANK0    TANK: every part delivered adds 0.5 l to LEVEL; the pump runs
 *            from LEVEL above 10 l until below 2 l and takes 0.25 l a cycle;
 *            STATUS bit 0 is the pump, bit 1 the high level
 *   TOTALS0  TOTALS, retained: one variable of every elementary type, each a
 *            fixed function of CYCLES (see totals.cpp), so a host can tell a
 *            value restored from the retain file from any other; RESTORED
 *            and RESTORED_OK say what the start found
 * The host drives RUN, JAM and the set points by forcing them, as the
 * shipped application's host drives its inputs.
 *
 * Written by hand in the cell rules (library/cells.h), with its lists under
 * the names every application gives them (application/plcapp/plcapp_app.h
 * explains them). */
#ifndef CONVEYOR_APP_H
#define CONVEYOR_APP_H

#include "plcapp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Lists ----------------------------------------------------------------- */

/* The globals of PLANT, X(name, IEC type), in declaration order. */
#define PLC_PLANT_GLOBALS(X)                                                           \
  X(RUN, BOOL)          /* operator: run the belt */                                   \
  X(JAM, BOOL)          /* sensor: a part is stuck */                                  \
  X(ZONE, SINT)         /* belt zone offset */                                         \
  X(SPEED_SET, INT)     /* belt speed set point, mm/s (initially 500) */               \
  X(PARTS, DINT)        /* parts delivered */                                          \
  X(ENERGY, LINT)       /* energy used, mJ */                                          \
  X(STATION, USINT)     /* station number (initially 3) */                             \
  X(BATCH, UINT)        /* parts per batch (initially 50) */                           \
  X(SHIFT_PARTS, UDINT) /* parts this shift */                                         \
  X(RUN_NS, ULINT)      /* running time, ns */                                         \
  X(SPEED, REAL)        /* belt speed now, mm/s */                                     \
  X(LEVEL, LREAL)       /* tank level, l */                                            \
  X(STATUS, BYTE)       /* bit 0 pump, bit 1 level high */                             \
  X(ALARMS, WORD)       /* bit 0 jam */                                                \
  X(MASK, DWORD)        /* alarm mask (initially 16#FFFF) */                           \
  X(SERIAL, LWORD)      /* machine serial number */                                    \
  X(RAMP, TIME)         /* ramp time to the set speed (initially T#2s) */              \
  X(MESSAGE, STRING)    /* operator message (initially 'ready') */                     \
  X(SHIFT_DATE, DATE)   /* date the shift began */                                     \
  X(SHIFT_START, TOD)   /* time of day it began (initially TOD#06:00:00) */            \
  X(LAST_PART, DT)      /* when the last part was delivered */

#define PLC_BELT_LOCALS(X, inst)                                                      \
  X(inst, MOVING, BOOL) X(inst, ELAPSED, TIME) X(inst, STEP, REAL)                    \
  X(inst, POSITION, LREAL)
#define PLC_BELT_EXTERNALS(X, inst)                                                   \
  X(inst, RUN, BOOL) X(inst, JAM, BOOL) X(inst, SPEED_SET, INT) X(inst, RAMP, TIME)   \
  X(inst, SPEED, REAL) X(inst, PARTS, DINT) X(inst, ALARMS, WORD) X(inst, RUN_NS, ULINT) \
  X(inst, SHIFT_PARTS, UDINT)

#define PLC_TANK_LOCALS(X, inst) X(inst, PUMP, BOOL) X(inst, FILLED, DINT)
#define PLC_TANK_EXTERNALS(X, inst) \
  X(inst, PARTS, DINT) X(inst, LEVEL, LREAL) X(inst, STATUS, BYTE)

#define PLC_TOTALS_LOCALS(X, inst)                                                      \
  X(inst, CYCLES, UDINT) X(inst, T_BOOL, BOOL) X(inst, T_SINT, SINT) X(inst, T_INT, INT) \
  X(inst, T_DINT, DINT) X(inst, T_LINT, LINT) X(inst, T_USINT, USINT)                    \
  X(inst, T_UINT, UINT) X(inst, T_ULINT, ULINT) X(inst, T_REAL, REAL)                    \
  X(inst, T_LREAL, LREAL) X(inst, T_BYTE, BYTE) X(inst, T_WORD, WORD)                    \
  X(inst, T_DWORD, DWORD) X(inst, T_LWORD, LWORD) X(inst, T_TIME, TIME)                  \
  X(inst, T_STRING, STRING) X(inst, T_DATE, DATE) X(inst, T_TOD, TOD) X(inst, T_DT, DT)

/* ---- Programs ------------------------------------------------------------------ */

#define PLC_CONVEYOR_VALUE_FIELD_(inst, name, type) PLC_##type##_CELL name;
#define PLC_CONVEYOR_BOUND_FIELD_(inst, name, type) PLC_##type##_REF name;

typedef struct BELT {
  PLC_BELT_LOCALS(PLC_CONVEYOR_VALUE_FIELD_, BELT)
  PLC_BELT_EXTERNALS(PLC_CONVEYOR_BOUND_FIELD_, BELT)
  LOGGER LOG; /* logs each jam */
} BELT;

typedef struct TANK {
  PLC_TANK_LOCALS(PLC_CONVEYOR_VALUE_FIELD_, TANK)
  PLC_TANK_EXTERNALS(PLC_CONVEYOR_BOUND_FIELD_, TANK)
} TANK;

typedef struct TOTALS {
  PLC_TOTALS_LOCALS(PLC_CONVEYOR_VALUE_FIELD_, TOTALS)
  /* What the first cycle after a start found; cycle thread only. */
  int64_t RESTORED;    /* CYCLES as restored, -1 until the first cycle */
  int32_t RESTORED_OK; /* 1 when every restored value is CYCLES's (or all are zero) */
  uint32_t RAN;        /* cycles since start */
} TOTALS;

/* ---- PLANT ------------------------------------------------------------------------ */

#define PLC_DECLARE_PLANT_GLOBAL(n, type)             \
  extern PLC_API PLC_##type##_CELL PLANT__##n;        \
  PLC_API void __INIT_GLOBAL_##n(IEC_##type value);   \
  PLC_API IEC_BOOL __IS_GLOBAL_##n##_FORCED(void);    \
  PLC_API IEC_##type* __GET_GLOBAL_##n(void);
PLC_PLANT_GLOBALS(PLC_DECLARE_PLANT_GLOBAL)

/* ---- LINE and its programs --------------------------------------------------------- */

extern PLC_API IEC_BOOL MAINTASK; /* TRUE while the task is due */
extern PLC_API BELT LINE__BELT0;
extern PLC_API TANK LINE__TANK0;
extern PLC_API TOTALS LINE__TOTALS0;

PLC_API void LINE_init__(void);
PLC_API void LINE_run__(uint32_t tick);
PLC_API void BELT_init__(BELT* data, IEC_BOOL retain);
PLC_API void BELT_body__(BELT* data);
PLC_API void TANK_init__(TANK* data, IEC_BOOL retain);
PLC_API void TANK_body__(TANK* data);
PLC_API void TOTALS_init__(TOTALS* data, IEC_BOOL retain);
PLC_API void TOTALS_body__(TOTALS* data);

/* ---- Debug indexes ------------------------------------------------------------------ */

#define PLC_CONVEYOR_DEBUG_VARIABLES(GLOBAL, VAR, REF) \
  PLC_PLANT_GLOBALS(GLOBAL)                            \
  PLC_BELT_LOCALS(VAR, BELT0)                          \
  PLC_BELT_EXTERNALS(REF, BELT0)                       \
  PLC_TANK_LOCALS(VAR, TANK0)                          \
  PLC_TANK_EXTERNALS(REF, TANK0)                       \
  PLC_TOTALS_LOCALS(VAR, TOTALS0)

/* PLC_CONVEYOR_PLANT_RUN is 0, ..., PLC_CONVEYOR_LINE_TOTALS0_T_DT the last;
 * PLC_CONVEYOR_INDEX_COUNT rows in all. */
#define PLC_CONVEYOR_INDEX_OF_GLOBAL_(name, type) PLC_CONVEYOR_PLANT_##name,
#define PLC_CONVEYOR_INDEX_OF_MEMBER_(instance, name, type) PLC_CONVEYOR_LINE_##instance##_##name,
enum PLC_CONVEYOR_INDEX {
  PLC_CONVEYOR_DEBUG_VARIABLES(PLC_CONVEYOR_INDEX_OF_GLOBAL_, PLC_CONVEYOR_INDEX_OF_MEMBER_,
                               PLC_CONVEYOR_INDEX_OF_MEMBER_)
  PLC_CONVEYOR_INDEX_COUNT
};

/* ---- Descriptor ----------------------------------------------------------------------- */
#define PLC_APP_CONFIGURATION PLANT
#define PLC_APP_RESOURCE LINE
#define PLC_APP_TICK_NS 10000000u /* 10 ms */
#define PLC_APP_VARIABLES(GLOBAL, VAR, REF) PLC_CONVEYOR_DEBUG_VARIABLES(GLOBAL, VAR, REF)
#define PLC_APP_RETAINED(VAR) PLC_TOTALS_LOCALS(VAR, TOTALS0)
#define PLC_APP_GLOBALS(X) PLC_PLANT_GLOBALS(X)
#define PLC_APP_INSTANCES(X) X(BELT0) X(TANK0) X(TOTALS0)
#define PLC_APP_PROGRAMS(X) X(BELT) X(TANK) X(TOTALS)
#define PLC_APP_TASKS(X) X(MAINTASK)

#ifdef __cplusplus
}
#endif

#endif /* CONVEYOR_APP_H */
