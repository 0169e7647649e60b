/* plc_types.h - value cells, STRING, flag bits, type codes and the time
 * value shared by the library and its hosts.
 *
 * A value cell holds a variable's value followed at once by its flags byte;
 * a bound cell holds a pointer to another variable's value followed by its
 * flags byte. Every struct here is a plain C struct with natural alignment
 * and no packing, so a host can allocate and lay out instances itself.
 * Fixed-width types only. */
#ifndef PLC_TYPES_H
#define PLC_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Flag bits of a cell's flags byte ---------------------------------- */
#define PLC_FLAG_FORCED 0x02u /* the debugger forces the variable */
#define PLC_FLAG_RETAIN 0x04u /* the cell belongs to a retained instance */

/* ---- Elementary values ---------------------------------------------------- */
typedef uint8_t IEC_BOOL;   /* 0 FALSE, 1 TRUE */
typedef uint16_t IEC_UINT;
typedef int32_t IEC_DINT;

#define PLC_STRING_MAX 126
typedef struct IEC_STRING {
  int8_t len;                        /* characters in use, 0..126 (read as signed) */
  uint8_t body[PLC_STRING_MAX];      /* only the first len bytes are meaningful */
} IEC_STRING;                        /* 127 bytes */

/* Time value: seconds since 1970-01-01 00:00:00 UTC and nanoseconds. */
typedef struct IEC_TIMESPEC {
  int32_t tv_sec;
  int32_t tv_nsec; /* 0..999,999,999 */
} IEC_TIMESPEC;

/* The C runtime's _ftime record (32-bit seconds). */
typedef struct PLC_TIMEB {
  int32_t time;     /* seconds since 1970-01-01 00:00:00 UTC */
  uint16_t millitm; /* milliseconds 0..999 */
  int16_t timezone; /* not used */
  int16_t dstflag;  /* not used */
} PLC_TIMEB;

/* Storage of the platform's critical section. Hosts never touch it. */
typedef struct PLC_CRITICAL_SECTION {
  uint64_t opaque[8];
} PLC_CRITICAL_SECTION;

/* Kernel object handle, as the host sees it: opaque, null when absent. */
typedef void* PLC_HANDLE;

/* ---- Cells ----------------------------------------------------------------- */
typedef struct PLC_BOOL_CELL {
  IEC_BOOL value;
  uint8_t flags;
} PLC_BOOL_CELL; /* 2 bytes: flags right after the value */

typedef struct PLC_UINT_CELL {
  IEC_UINT value;
  uint8_t flags;
} PLC_UINT_CELL;

typedef struct PLC_DINT_CELL {
  IEC_DINT value;
  uint8_t flags;
} PLC_DINT_CELL;

typedef struct PLC_STRING_CELL {
  IEC_STRING value;
  uint8_t flags; /* the 128th byte */
} PLC_STRING_CELL;

/* Bound cell to a BOOL: points at the target's value byte. */
typedef struct PLC_BOOL_REF {
  IEC_BOOL* value;
  uint8_t flags;
} PLC_BOOL_REF;

/* ---- Type codes -----------------------------------------------------------
 * Codes 0..19 are value cells of an elementary type; code + 20 is a bound
 * cell to that type, code + 40 a write-back bound cell. 60 marks a row that
 * is not a debuggable value. */
#define PLC_TYPE_REAL 0u    /* 4 bytes */
#define PLC_TYPE_LREAL 1u   /* 8 bytes */
#define PLC_TYPE_SINT 2u    /* 1 byte */
#define PLC_TYPE_INT 3u     /* 2 bytes */
#define PLC_TYPE_DINT 4u    /* 4 bytes */
#define PLC_TYPE_LINT 5u    /* 8 bytes */
#define PLC_TYPE_USINT 6u   /* 1 byte */
#define PLC_TYPE_UINT 7u    /* 2 bytes */
#define PLC_TYPE_UDINT 8u   /* 4 bytes */
#define PLC_TYPE_ULINT 9u   /* 8 bytes */
#define PLC_TYPE_TIME 10u   /* 8 bytes */
#define PLC_TYPE_BYTE 11u   /* 1 byte */
#define PLC_TYPE_WORD 12u   /* 2 bytes */
#define PLC_TYPE_DWORD 13u  /* 4 bytes */
#define PLC_TYPE_LWORD 14u  /* 8 bytes */
#define PLC_TYPE_BOOL 15u   /* 1 byte */
#define PLC_TYPE_STRING 16u /* 127 bytes */
#define PLC_TYPE_DATE 17u   /* 8 bytes */
#define PLC_TYPE_TOD 18u    /* 8 bytes */
#define PLC_TYPE_DT 19u     /* 8 bytes */
#define PLC_TYPE_BOUND_BASE 20u     /* + elementary code: bound cell */
#define PLC_TYPE_WRITEBACK_BASE 40u /* + elementary code: write-back bound cell */
#define PLC_TYPE_NOT_DEBUGGABLE 60u

/* ---- Instances of the application's programs ------------------------------
 * Each program's variables are listed once, in declaration order, as rows
 * X(inst, name, IEC type); `inst` is passed through for lists that name an
 * instance (the debugger's rows). A program's struct, its init operation,
 * the debugger's table and the variables file all expand these lists:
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

/* Function block LOGGER: one log message per rising edge of TRIGGER. */
typedef struct LOGGER {
  PLC_BOOL_CELL EN;
  PLC_BOOL_CELL ENO;
  PLC_BOOL_CELL TRIGGER;
  PLC_STRING_CELL TEXT;
  PLC_DINT_CELL SEVERITY; /* log level 0..3 in the low byte */
  PLC_BOOL_CELL TRIGGER_PREV;
} LOGGER;

/* Function blocks PYTHON_EVAL and PYTHON_POLL share one layout. */
typedef struct PYTHON_EVAL {
  PLC_BOOL_CELL EN;
  PLC_BOOL_CELL ENO;
  PLC_BOOL_CELL TRIGGER;
  PLC_STRING_CELL SOURCE;
  PLC_BOOL_CELL DONE;
  PLC_STRING_CELL ANSWER;
  PLC_DINT_CELL PHASE;
  PLC_STRING_CELL XFER;
  PLC_STRING_CELL LATCH;
  PLC_BOOL_CELL TRIGGER_PREV;
  PLC_BOOL_CELL ARMED;
} PYTHON_EVAL;

typedef PYTHON_EVAL PYTHON_POLL;

typedef struct PYTHON_GEAR {
  PLC_BOOL_CELL EN;
  PLC_BOOL_CELL ENO;
  PLC_UINT_CELL PERIOD;
  PLC_BOOL_CELL TRIGGER;
  PLC_STRING_CELL SOURCE;
  PLC_BOOL_CELL DONE;
  PLC_STRING_CELL ANSWER;
  PYTHON_EVAL EVALUATOR;
  PLC_UINT_CELL COUNT;
  PLC_UINT_CELL NEXT_COUNT;
  PLC_BOOL_CELL AT_PERIOD;
  PLC_UINT_CELL NEW_COUNT;
  PLC_BOOL_CELL FIRE;
} PYTHON_GEAR;

#ifdef __cplusplus
}
#endif

#endif /* PLC_TYPES_H */
