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

/* ---- Elementary values ----------------------------------------------------
 * One C type per IEC elementary type the library supports, each of the
 * width its type code gives (see PLC_TYPES below). TIME is a signed count of
 * nanoseconds; DATE and DATE_AND_TIME count nanoseconds since 1970-01-01
 * 00:00:00 UTC (a DATE at midnight), TIME_OF_DAY nanoseconds since midnight. */
typedef uint8_t IEC_BOOL;   /* 0 FALSE, 1 TRUE */
typedef int8_t IEC_SINT;
typedef int16_t IEC_INT;
typedef int32_t IEC_DINT;
typedef int64_t IEC_LINT;
typedef uint8_t IEC_USINT;
typedef uint16_t IEC_UINT;
typedef uint32_t IEC_UDINT;
typedef uint64_t IEC_ULINT;
typedef float IEC_REAL;     /* IEEE 754 single */
typedef double IEC_LREAL;   /* IEEE 754 double */
typedef uint8_t IEC_BYTE;
typedef uint16_t IEC_WORD;
typedef uint32_t IEC_DWORD;
typedef uint64_t IEC_LWORD;
typedef int64_t IEC_TIME;   /* nanoseconds */
typedef int64_t IEC_DATE;   /* nanoseconds since 1970-01-01 UTC, at midnight */
typedef int64_t IEC_TOD;    /* nanoseconds since midnight */
typedef int64_t IEC_DT;     /* nanoseconds since 1970-01-01 00:00:00 UTC */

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

/* ---- Cells -----------------------------------------------------------------
 * For every elementary type <T>: PLC_<T>_CELL, a value cell (the value,
 * then its flags byte), and PLC_<T>_REF, a bound cell (a pointer to the
 * target's value, then its flags byte). STRING has a value cell only. */
#define PLC_DECLARE_CELLS_(T)      \
  typedef struct PLC_##T##_CELL {  \
    IEC_##T value;                 \
    uint8_t flags;                 \
  } PLC_##T##_CELL;                \
  typedef struct PLC_##T##_REF {   \
    IEC_##T* value;                \
    uint8_t flags;                 \
  } PLC_##T##_REF;
PLC_DECLARE_CELLS_(BOOL)  /* PLC_BOOL_CELL: 2 bytes, flags right after the value */
PLC_DECLARE_CELLS_(SINT)
PLC_DECLARE_CELLS_(INT)
PLC_DECLARE_CELLS_(DINT)
PLC_DECLARE_CELLS_(LINT)
PLC_DECLARE_CELLS_(USINT)
PLC_DECLARE_CELLS_(UINT)
PLC_DECLARE_CELLS_(UDINT)
PLC_DECLARE_CELLS_(ULINT)
PLC_DECLARE_CELLS_(REAL)
PLC_DECLARE_CELLS_(LREAL)
PLC_DECLARE_CELLS_(BYTE)
PLC_DECLARE_CELLS_(WORD)
PLC_DECLARE_CELLS_(DWORD)
PLC_DECLARE_CELLS_(LWORD)
PLC_DECLARE_CELLS_(TIME)
PLC_DECLARE_CELLS_(DATE)
PLC_DECLARE_CELLS_(TOD)
PLC_DECLARE_CELLS_(DT)
#undef PLC_DECLARE_CELLS_

typedef struct PLC_STRING_CELL {
  IEC_STRING value;
  uint8_t flags; /* the 128th byte */
} PLC_STRING_CELL;

/* ---- Type codes -----------------------------------------------------------
 * Codes 0..19 are value cells of an elementary type; code + 20 is a bound
 * cell to that type, code + 40 a write-back bound cell. 60 marks a row that
 * is not a debuggable value. Each row of PLC_TYPES is X(IEC name, code,
 * value width in bytes), named as the variables file's type column names it
 * (TOD is TIME_OF_DAY, DT is DATE_AND_TIME, their IEC short forms). */
#define PLC_TYPES(X)                                                                      \
  X(REAL, 0, 4) X(LREAL, 1, 8) X(SINT, 2, 1) X(INT, 3, 2) X(DINT, 4, 4) X(LINT, 5, 8)    \
  X(USINT, 6, 1) X(UINT, 7, 2) X(UDINT, 8, 4) X(ULINT, 9, 8) X(TIME, 10, 8)              \
  X(BYTE, 11, 1) X(WORD, 12, 2) X(DWORD, 13, 4) X(LWORD, 14, 8) X(BOOL, 15, 1)           \
  X(STRING, 16, 127) X(DATE, 17, 8) X(TOD, 18, 8) X(DT, 19, 8)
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

/* ---- Library blocks ---------------------------------------------------------
 * The function blocks of the runtime's library, which any application may
 * instantiate (their operations are declared in plcapp.h). */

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

/* ---- Standard function blocks ----------------------------------------------
 * The IEC 61131-3 timers, counters, edge detectors and bistables of the
 * runtime's library (operations in library/standard_blocks.h). Inputs first,
 * then outputs, in the standard's order (a positional call follows it), then
 * the block's memory. The timers read the PLC's clock, not the wall clock:
 * the monotonic time at the start of the cycle, rounded to whole ticks since
 * the start (see library/standard_blocks.h). */

/* TON, TOF, TP: one layout. STATE is the timer's phase (a debug row and
 * retained with the instance); START, when the phase began on the PLC's
 * clock, is neither: after a restart a timing in progress goes on from ET. */
typedef struct TON {
  PLC_BOOL_CELL IN;
  PLC_TIME_CELL PT;    /* preset, ns; a negative one acts as 0 */
  PLC_BOOL_CELL Q;
  PLC_TIME_CELL ET;    /* elapsed, ns, 0..PT */
  PLC_USINT_CELL STATE; /* 0 idle, 1 timing, 2 elapsed, 3 on (TOF: IN TRUE) */
  PLC_TIME_CELL START;
} TON;
typedef TON TOF;
typedef TON TP;

/* CTU, CTD, CTUD over INT, and the same over DINT, LINT, UDINT and ULINT
 * (CTU_DINT, ...). CV stays within its type's range: it never wraps. CU and
 * CD count rising edges; CU_PREV and CD_PREV hold them as at the last call. */
#define PLC_DECLARE_COUNTERS_(SUFFIX, T) \
  typedef struct CTU##SUFFIX {           \
    PLC_BOOL_CELL CU;                    \
    PLC_BOOL_CELL R;                     \
    PLC_##T##_CELL PV;                   \
    PLC_BOOL_CELL Q;                     \
    PLC_##T##_CELL CV;                   \
    PLC_BOOL_CELL CU_PREV;               \
  } CTU##SUFFIX;                         \
  typedef struct CTD##SUFFIX {           \
    PLC_BOOL_CELL CD;                    \
    PLC_BOOL_CELL LD;                    \
    PLC_##T##_CELL PV;                   \
    PLC_BOOL_CELL Q;                     \
    PLC_##T##_CELL CV;                   \
    PLC_BOOL_CELL CD_PREV;               \
  } CTD##SUFFIX;                         \
  typedef struct CTUD##SUFFIX {          \
    PLC_BOOL_CELL CU;                    \
    PLC_BOOL_CELL CD;                    \
    PLC_BOOL_CELL R;                     \
    PLC_BOOL_CELL LD;                    \
    PLC_##T##_CELL PV;                   \
    PLC_BOOL_CELL QU;                    \
    PLC_BOOL_CELL QD;                    \
    PLC_##T##_CELL CV;                   \
    PLC_BOOL_CELL CU_PREV;               \
    PLC_BOOL_CELL CD_PREV;               \
  } CTUD##SUFFIX;
PLC_DECLARE_COUNTERS_(, INT)
PLC_DECLARE_COUNTERS_(_DINT, DINT)
PLC_DECLARE_COUNTERS_(_LINT, LINT)
PLC_DECLARE_COUNTERS_(_UDINT, UDINT)
PLC_DECLARE_COUNTERS_(_ULINT, ULINT)
#undef PLC_DECLARE_COUNTERS_

/* R_TRIG, F_TRIG: Q TRUE for one call at a rising (falling) edge of CLK. M
 * is CLK as at the last call, FALSE at first: an F_TRIG whose CLK starts
 * FALSE gives no edge. */
typedef struct R_TRIG {
  PLC_BOOL_CELL CLK;
  PLC_BOOL_CELL Q;
  PLC_BOOL_CELL M;
} R_TRIG;
typedef R_TRIG F_TRIG;

/* SR: set dominant, Q1 := S1 OR (NOT R AND Q1).
 * RS: reset dominant, Q1 := NOT R1 AND (S OR Q1). */
typedef struct SR {
  PLC_BOOL_CELL S1;
  PLC_BOOL_CELL R;
  PLC_BOOL_CELL Q1;
} SR;
typedef struct RS {
  PLC_BOOL_CELL S;
  PLC_BOOL_CELL R1;
  PLC_BOOL_CELL Q1;
} RS;

#ifdef __cplusplus
}
#endif

#endif /* PLC_TYPES_H */
