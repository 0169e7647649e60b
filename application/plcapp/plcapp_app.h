/* plcapp_app.h - the shipped application's own interface: configuration
 * CONFIG0 with its 31 BOOL globals, resource RES0 with task TASK0 and the
 * program instances INSTANCE0 (INBITINTERFACE) and INSTANCE1 (INOUTCHK).
 *
 * plcapp.h holds the runtime's interface, which every application shares;
 * this header adds the names of this application: its globals' cells and
 * accessors, its programs and instances, and its debug indexes. A host that
 * names them (CONFIG0__OUT5, PLC_DEBUG_RES0_INSTANCE0_BIT5) includes it; a
 * host that works from the variables file needs only plcapp.h.
 *
 * Every variable is listed once, each row with its IEC type:
 *   PLC_CONFIG0_GLOBALS            the globals, X(name, type)
 *   PLC_<program>_LOCALS           a program's own variables, X(inst, name, type)
 *   PLC_<program>_EXTERNALS        the globals a program uses, X(inst, name, type)
 *   PLC_DEBUG_VARIABLES            every debug row, in index order
 * The instance structs, the globals and their accessors, the programs' init
 * operations, the debug index enum, the application's descriptor (the
 * debugger's table), its export list and its variables file expand them.
 *
 * Sections:
 *   lists           the variables, once
 *   programs        instance structs
 *   CONFIG0         globals and accessors
 *   RES0            task, instances, program operations
 *   debug indexes   PLC_DEBUG_VARIABLES, enum PLC_DEBUG_INDEX
 *   descriptor      the PLC_APP_* lists the runtime's build reads
 */
#ifndef PLCAPP_APP_H
#define PLCAPP_APP_H

#include "plcapp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Lists ----------------------------------------------------------------- */

/* The 31 globals of CONFIG0, in declaration order (debug index 0..30). */
#define PLC_CONFIG0_GLOBALS(X)                                                        \
  X(IN0, BOOL) X(IN1, BOOL) X(IN2, BOOL) X(IN3, BOOL) X(IN4, BOOL) X(IN5, BOOL)       \
  X(IN6, BOOL) X(IN7, BOOL) X(IN8, BOOL) X(IN9, BOOL) X(IN10, BOOL) X(IN11, BOOL)     \
  X(IN12, BOOL) X(IN13, BOOL) X(IN14, BOOL) X(IN15, BOOL) X(OUT0, BOOL) X(OUT1, BOOL) \
  X(OUT2, BOOL) X(OUT3, BOOL) X(OUT4, BOOL) X(OUT5, BOOL) X(OUT6, BOOL) X(OUT7, BOOL) \
  X(OUT8, BOOL) X(OUT9, BOOL) X(OUT10, BOOL) X(OUT11, BOOL) X(OUT12, BOOL)            \
  X(OUT13, BOOL) X(OUT14, BOOL)

/* Each program's variables in declaration order, as rows X(inst, name, IEC
 * type); `inst` is passed through for lists that name an instance (the
 * debugger's rows):
 *   LOCALS     the program's own variables, each a value cell PLC_<type>_CELL
 *   EXTERNALS  globals of CONFIG0 it uses, each a bound cell PLC_<type>_REF
 *              pointing at the global of the same name */
#define PLC_INBITINTERFACE_LOCALS(X, inst)                                            \
  X(inst, BIT0, BOOL) X(inst, BIT1, BOOL) X(inst, BIT2, BOOL) X(inst, BIT3, BOOL)     \
  X(inst, BIT4, BOOL) X(inst, BIT5, BOOL) X(inst, BIT6, BOOL) X(inst, BIT7, BOOL)     \
  X(inst, BIT8, BOOL) X(inst, BIT9, BOOL) X(inst, BIT10, BOOL) X(inst, BIT11, BOOL)   \
  X(inst, BIT12, BOOL) X(inst, BIT13, BOOL) X(inst, BIT14, BOOL) X(inst, BIT15, BOOL) \
  X(inst, BIT16, BOOL)

#define PLC_INPUT_EXTERNALS(X, inst)                                              \
  X(inst, IN0, BOOL) X(inst, IN1, BOOL) X(inst, IN2, BOOL) X(inst, IN3, BOOL)     \
  X(inst, IN4, BOOL) X(inst, IN5, BOOL) X(inst, IN6, BOOL) X(inst, IN7, BOOL)     \
  X(inst, IN8, BOOL) X(inst, IN9, BOOL) X(inst, IN10, BOOL) X(inst, IN11, BOOL)   \
  X(inst, IN12, BOOL) X(inst, IN13, BOOL) X(inst, IN14, BOOL) X(inst, IN15, BOOL)

#define PLC_OUTPUT_EXTERNALS(X, inst)                                               \
  X(inst, OUT0, BOOL) X(inst, OUT1, BOOL) X(inst, OUT2, BOOL) X(inst, OUT3, BOOL)   \
  X(inst, OUT4, BOOL) X(inst, OUT5, BOOL) X(inst, OUT6, BOOL) X(inst, OUT7, BOOL)   \
  X(inst, OUT8, BOOL) X(inst, OUT9, BOOL) X(inst, OUT10, BOOL) X(inst, OUT11, BOOL) \
  X(inst, OUT12, BOOL) X(inst, OUT13, BOOL) X(inst, OUT14, BOOL)

/* INBITINTERFACE: 17 locals, then 16 externals. */
#define PLC_INBITINTERFACE_EXTERNALS(X, inst) PLC_INPUT_EXTERNALS(X, inst)
/* INOUTCHK: 31 externals, then its one local. */
#define PLC_INOUTCHK_EXTERNALS(X, inst) PLC_INPUT_EXTERNALS(X, inst) PLC_OUTPUT_EXTERNALS(X, inst)
#define PLC_INOUTCHK_LOCALS(X, inst) X(inst, OR_OUT, BOOL)

/* ---- Programs ---------------------------------------------------------------- */

#define PLC_VALUE_FIELD_(inst, name, type) PLC_##type##_CELL name;
#define PLC_BOUND_FIELD_(inst, name, type) PLC_##type##_REF name;

/* Program INBITINTERFACE: drives IN0..IN15 from BIT0..BIT15.
 * Fields: BIT0..BIT16 (value cells), then IN0..IN15 (bound cells). */
typedef struct INBITINTERFACE {
  PLC_INBITINTERFACE_LOCALS(PLC_VALUE_FIELD_, INBITINTERFACE)
  PLC_INBITINTERFACE_EXTERNALS(PLC_BOUND_FIELD_, INBITINTERFACE)
} INBITINTERFACE;

/* Program INOUTCHK: copies the inputs to the outputs.
 * Fields: IN0..IN15, OUT0..OUT14 (bound cells), then OR_OUT (value cell). */
typedef struct INOUTCHK {
  PLC_INOUTCHK_EXTERNALS(PLC_BOUND_FIELD_, INOUTCHK)
  PLC_INOUTCHK_LOCALS(PLC_VALUE_FIELD_, INOUTCHK)
} INOUTCHK;

/* ---- CONFIG0 ------------------------------------------------------------------
 * For each global <n>: the cell CONFIG0__<n>, and its accessor triple.
 * __INIT_GLOBAL_<n> stores the value byte (flags untouched);
 * __IS_GLOBAL_<n>_FORCED returns flags & PLC_FLAG_FORCED;
 * __GET_GLOBAL_<n> returns the address of the value byte. */
#define PLC_DECLARE_CONFIG0_GLOBAL(n, type)           \
  extern PLC_API PLC_##type##_CELL CONFIG0__##n;      \
  PLC_API void __INIT_GLOBAL_##n(IEC_##type value);   \
  PLC_API IEC_BOOL __IS_GLOBAL_##n##_FORCED(void);    \
  PLC_API IEC_##type* __GET_GLOBAL_##n(void);
PLC_CONFIG0_GLOBALS(PLC_DECLARE_CONFIG0_GLOBAL)

/* ---- RES0 and its programs ---------------------------------------------------- */

extern PLC_API IEC_BOOL TASK0;                  /* TRUE while the task is due */
extern PLC_API INBITINTERFACE RES0__INSTANCE0;
extern PLC_API INOUTCHK RES0__INSTANCE1;

PLC_API void RES0_init__(void);
PLC_API void RES0_run__(uint32_t tick);
PLC_API void INBITINTERFACE_init__(INBITINTERFACE* data, IEC_BOOL retain);
PLC_API void INBITINTERFACE_body__(INBITINTERFACE* data);
PLC_API void INOUTCHK_init__(INOUTCHK* data, IEC_BOOL retain);
PLC_API void INOUTCHK_body__(INOUTCHK* data);

/* ---- Debug indexes -------------------------------------------------------------
 * 0..15 CONFIG0.IN0..IN15, 16..30 CONFIG0.OUT0..OUT14, 31..47 INSTANCE0
 * BIT0..BIT16, 48..63 INSTANCE0's bound cells IN0..IN15, 64..79 INSTANCE1's
 * IN0..IN15, 80..94 INSTANCE1's OUT0..OUT14, 95 INSTANCE1 OR_OUT.
 *
 *   PLC_DEBUG_VARIABLES(GLOBAL, VAR, REF) expands, in index order, to
 *     GLOBAL(name, type)      a CONFIG0 global: cell CONFIG0__<name>,
 *                             full name "CONFIG0.<name>", a value cell
 *                             of IEC type <type> (PLC_<type>_CELL)
 *     VAR(instance, name, type)  a program's own variable: cell
 *                             RES0__<instance>.<name>, full name
 *                             "RES0.<instance>.<name>", a value cell
 *     REF(instance, name, type)  a program's external: its bound cell
 *                             RES0__<instance>.<name>, pointing at the
 *                             global <name> of IEC type <type> */
#define PLC_DEBUG_VARIABLES(GLOBAL, VAR, REF)         \
  PLC_CONFIG0_GLOBALS(GLOBAL)                         \
  PLC_INBITINTERFACE_LOCALS(VAR, INSTANCE0)           \
  PLC_INBITINTERFACE_EXTERNALS(REF, INSTANCE0)        \
  PLC_INOUTCHK_EXTERNALS(REF, INSTANCE1)              \
  PLC_INOUTCHK_LOCALS(VAR, INSTANCE1)

/* Every row's index by its full name: PLC_DEBUG_CONFIG0_IN0 is 0,
 * PLC_DEBUG_RES0_INSTANCE0_BIT0 is 31, ..., PLC_DEBUG_RES0_INSTANCE1_OR_OUT
 * is 95; PLC_DEBUG_INDEX_COUNT rows in all. */
#define PLC_DEBUG_INDEX_OF_GLOBAL_(name, type) PLC_DEBUG_CONFIG0_##name,
#define PLC_DEBUG_INDEX_OF_MEMBER_(instance, name, type) PLC_DEBUG_RES0_##instance##_##name,
enum PLC_DEBUG_INDEX {
  PLC_DEBUG_VARIABLES(PLC_DEBUG_INDEX_OF_GLOBAL_, PLC_DEBUG_INDEX_OF_MEMBER_,
                      PLC_DEBUG_INDEX_OF_MEMBER_)
  PLC_DEBUG_INDEX_COUNT
};

/* ---- Descriptor ------------------------------------------------------------------
 * The lists under the names the runtime's build reads for every application
 * (library/application_lists.h): configuration and resource, the debug rows,
 * the retained rows (none: no instance is retained), the default tick, and
 * what the application exports beyond the runtime. */
#define PLC_APP_CONFIGURATION CONFIG0
#define PLC_APP_RESOURCE RES0
#define PLC_APP_TICK_NS 20000000u /* 20 ms */
#define PLC_APP_VARIABLES(GLOBAL, VAR, REF) PLC_DEBUG_VARIABLES(GLOBAL, VAR, REF)
#define PLC_APP_RETAINED(VAR)
#define PLC_APP_GLOBALS(X) PLC_CONFIG0_GLOBALS(X)
#define PLC_APP_INSTANCES(X) X(INSTANCE0) X(INSTANCE1)
#define PLC_APP_PROGRAMS(X) X(INBITINTERFACE) X(INOUTCHK)
#define PLC_APP_TASKS(X) X(TASK0)

#ifdef __cplusplus
}
#endif

#endif /* PLCAPP_APP_H */
