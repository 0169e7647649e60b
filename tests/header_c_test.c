/* The public headers as a C11 host sees them: they compile under
 * -std=c11 -pedantic, and the layout a host relies on holds. The runtime's
 * header comes first and stands alone; the shipped application's header
 * adds its names. */
#include <stddef.h>

#include "plcapp.h"
#ifdef PLC_TEST_APP_HEADER /* the same application compiled from Structured Text */
#include PLC_TEST_APP_HEADER
#else
#include "plcapp_app.h"
#endif

_Static_assert(sizeof(PLC_BOOL_CELL) == 2, "a BOOL value cell is 2 bytes");
_Static_assert(offsetof(PLC_BOOL_CELL, flags) == 1, "flags right after a BOOL value");
_Static_assert(sizeof(IEC_STRING) == 127, "a STRING value is 127 bytes");
_Static_assert(offsetof(PLC_STRING_CELL, flags) == 127, "a STRING's flags are its 128th byte");
_Static_assert(offsetof(PLC_UINT_CELL, flags) == 2, "flags right after a UINT value");
_Static_assert(offsetof(PLC_DINT_CELL, flags) == 4, "flags right after a 32-bit value");
_Static_assert(offsetof(PLC_BOOL_REF, flags) == sizeof(void*), "flags right after the pointer");
/* Every elementary type: its value cell holds the value in the width its
 * type code gives, flags right after it. */
#define PLC_CHECK_CELL_(T, code, width)                                                   \
  _Static_assert(sizeof(IEC_##T) == (width), #T " is " #width " bytes");                 \
  _Static_assert(PLC_TYPE_##T == (code), #T " has type code " #code);                      \
  _Static_assert(offsetof(PLC_##T##_CELL, flags) == (width), "flags right after a " #T);
PLC_TYPES(PLC_CHECK_CELL_)
_Static_assert(sizeof(IEC_TIMESPEC) == 8, "time value: two 32-bit integers");
_Static_assert(offsetof(PLC_TIMEB, millitm) == 4, "_ftime record: 32-bit seconds first");
_Static_assert(offsetof(INBITINTERFACE, BIT16) == 16 * sizeof(PLC_BOOL_CELL), "BIT0..BIT16 first");
_Static_assert(offsetof(INBITINTERFACE, IN0) % sizeof(void*) == 0, "bound cells naturally aligned");
_Static_assert(offsetof(INOUTCHK, OR_OUT) == 31 * sizeof(PLC_BOOL_REF), "OR_OUT after 31 externals");
_Static_assert(offsetof(LOGGER, TEXT) == 6, "LOGGER: EN, ENO, TRIGGER, then TEXT");
_Static_assert(offsetof(LOGGER, SEVERITY) == 136, "SEVERITY aligned after TEXT");
_Static_assert(PLC_TYPE_BOOL + PLC_TYPE_BOUND_BASE == 35, "bound BOOL type code");
_Static_assert(sizeof(PLC_CYCLE_STATS) == 1088, "cycle statistics: 8 figures and 128 buckets");
_Static_assert(offsetof(PLC_CYCLE_STATS, latency_min_ns) == 16, "count and lost ticks first");
_Static_assert(offsetof(PLC_CYCLE_STATS, latency_histogram) == 64, "histogram after the 8 figures");
_Static_assert(PLC_FLAG_FORCED == 0x02 && PLC_FLAG_RETAIN == 0x04, "flag bits");
_Static_assert(offsetof(PLC_DEBUG_VARIABLE, type) == sizeof(void*), "debug row: cell, then type code");

/* The numbers the interface names: hosts built against them keep working. */
_Static_assert(PLC_ALIGN_NOT_CALIBRATED == -1 && PLC_ALIGN_UNUSABLE_SYNC_PERIOD == -3 &&
                   PLC_ALIGN_NO_TICK_PERIOD == -4 && PLC_ALIGN_CLOCK_STEPPED == -5,
               "align_tick results");
_Static_assert(PLC_REGISTER_OK == 0 && PLC_REGISTER_TRACE_LIST_FULL == 1 &&
                   PLC_REGISTER_FORCE_LIST_FULL == 2 && PLC_REGISTER_FORCE_BUFFER_FULL == 3,
               "RegisterDebugVariable results");
_Static_assert(PLC_TRACE_LIST_LENGTH == 1024 && PLC_FORCE_LIST_LENGTH == 256 &&
                   PLC_FORCE_BUFFER_BYTES == 1024,
               "debugger list lengths");
_Static_assert(PLC_LOG_LEVEL_CRITICAL == 0 && PLC_LOG_LEVEL_WARNING == 1 && PLC_LOG_LEVEL_INFO == 2 &&
                   PLC_LOG_LEVEL_DEBUG == 3 && PLC_LOG_LEVEL_COUNT == 4,
               "log levels");
_Static_assert(PLC_LOG_RING_BYTES == 16384 && PLC_LOG_MESSAGE_MAX == 16363, "log ring sizes");
/* The indexes run without gaps across the groups: BIT0 at 31 leaves 17 places before IN0 at 48,
   one for each of BIT0..BIT16, and OR_OUT at 95 is the last of 96. Inserting a variable shifts
   every later index. */
_Static_assert(PLC_DEBUG_CONFIG0_IN0 == 0 && PLC_DEBUG_CONFIG0_OUT0 == 16 &&
                   PLC_DEBUG_RES0_INSTANCE0_BIT0 == 31 && PLC_DEBUG_RES0_INSTANCE0_IN0 == 48 &&
                   PLC_DEBUG_RES0_INSTANCE1_IN0 == 64 && PLC_DEBUG_RES0_INSTANCE1_OUT0 == 80 &&
                   PLC_DEBUG_RES0_INSTANCE1_OR_OUT == 95 && PLC_DEBUG_INDEX_COUNT == 96,
               "debug indexes");

/* The functions whose addresses are taken are never called, so no PLC is started here. */
int main(void) {
  /* Every declared function can be named from C: taking addresses makes the
   * compiler check each declared signature (a wrong one fails the build). */
  int32_t (*start)(int32_t, char**) = startPLC;
  IEC_BOOL* (*get)(void) = __GET_GLOBAL_OUT14;
  void (*stats)(PLC_CYCLE_STATS*) = PLC_GetCycleStats;
  int32_t (*reg)(int32_t, void*) = RegisterDebugVariable;
  int32_t (*fetch)(uint32_t*, uint32_t*, void**) = GetDebugData;
  int32_t (*crc_check)(FILE*) = CheckFileCRC;
  const char* (*iterate)(const char*, void**) = PythonIterator;
  void (*gear)(PYTHON_GEAR*) = PYTHON_GEAR_body__;
  (void)start;
  (void)get;
  (void)stats;
  (void)reg;
  (void)fetch;
  (void)crc_check;
  (void)iterate;
  (void)gear;
  /* The header's inline function, as C compiles it. */
  if (PLC_CycleHistogramFloorNs(0) != 0 || PLC_CycleHistogramFloorNs(1) != 1024 ||
      PLC_CycleHistogramFloorNs(9) != 2048 ||
      PLC_CycleHistogramFloorNs(PLC_CYCLE_HISTOGRAM_BUCKETS) != INT64_MAX) {
    /* Floors of 1024 for bucket 1 and 2048 for bucket 9 put eight buckets in that doubling. The
       index one past the last bucket must give INT64_MAX, so the last bucket has an upper bound
       too. */
    return 1;
  }
  return 0;
}
