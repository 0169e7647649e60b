/* plcapp.h - the library's exported interface.
 *
 * Every function and data object below is exported under its plain,
 * undecorated name. A host loads the library at run time and looks each
 * symbol up by that name (dlsym / GetProcAddress); it may also read and
 * write the exported data directly. All functions use the C calling
 * convention (cdecl on 32-bit Windows).
 *
 * Sections:
 *   lifecycle and time           startPLC ... PLC_ID
 *   host synchronisation         suspendDebug ... AtomicCompareExchange64
 *   log rings                    LogMessage ... ResetLogCount
 *   tick alignment               align_tick
 *   RT-to-nRT signals            create_RT_to_nRT_signal ...
 *   application                  CONFIG0 globals, accessors, RES0, programs
 *   debugger                     variable table, trace and force
 *   retain store                 retain files, CRC-32, save timing
 *   debugger and Python hooks    called by the lifecycle
 */
#ifndef PLCAPP_H
#define PLCAPP_H

#include <stdio.h>

#include "plc_types.h"

#ifndef PLC_API
#define PLC_API /* set by the library's own build to export */
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Lifecycle and time ------------------------------------------------ */

/* Creates the synchronisation objects and the cycle timer, initialises the
 * application, debugger and Python bridge, arms the timer and starts the
 * cycle thread. 0 when the thread was started, 1 on failure (the failure is
 * printed on standard output). A start that fails part-way cleans up what
 * it initialised and closes every object it created, and a cycle thread
 * that cannot be created is such a failure ("startPLC CreateThread error:
 * %d"). Called again before stopPLC, it is refused with 1 and one line,
 * and the running PLC is left as it is. The arguments are handed to the
 * Python bridge unchanged. */
PLC_API int32_t startPLC(int32_t argc, char** argv);
/* Ends the cycle thread after one final cycle, cleans up, closes the
 * objects. Returns the result of closing the thread handle (non-zero on
 * success); 0 at once when no start is running. */
PLC_API int32_t stopPLC(void);
/* Wall-clock time with millisecond resolution; safe from any thread. */
PLC_API void PLC_GetTime(IEC_TIMESPEC* now);
/* Arms the cycle timer: first expiry after `next_ns`, then every
 * `period_ns` (whole milliseconds, at least 1 ms). Failure is printed. */
PLC_API void PLC_SetTimer(uint64_t next_ns, uint64_t period_ns);
PLC_API void PLC_timer_notify(void);           /* runs one cycle */
PLC_API uint32_t PlcLoop(void* unused);        /* the cycle thread's body */
PLC_API int32_t ForceSaveRetainReq(void);      /* the shutdown flag */
PLC_API int32_t __init(int32_t argc, char** argv);
PLC_API void __run(void);
PLC_API void __cleanup(void);

extern PLC_API uint32_t __tick;                 /* cycle counter */
extern PLC_API IEC_TIMESPEC __CURRENT_TIME;     /* start of the current cycle */
extern PLC_API PLC_HANDLE PLC_timer;
extern PLC_API PLC_HANDLE PLC_thread;
extern PLC_API int32_t PLC_shutdown;            /* 1 from the final cycle on */
extern PLC_API PLC_TIMEB timetmp;               /* last clock record read */
extern PLC_API char* PLC_ID;                    /* identity text, set by the host */

/* ---- Host synchronisation ---------------------------------------------- */
/* Waits return 0 when acquired and non-zero otherwise; releases return
 * non-zero on success and 0 on failure (count already 1, or no object). */

extern PLC_API PLC_HANDLE debug_sem;        /* debug section */
extern PLC_API PLC_HANDLE debug_wait_sem;   /* debug hand-over */
extern PLC_API PLC_HANDLE python_sem;       /* Python lock */
extern PLC_API PLC_HANDLE python_wait_sem;  /* Python wake-up */
extern PLC_API uint8_t __DEBUG;             /* non-zero: debugging enabled */
extern PLC_API PLC_CRITICAL_SECTION Atomic64CS;

PLC_API int32_t TryEnterDebugSection(void);  /* 1 entered (leave it again), 0 not */
PLC_API int32_t LeaveDebugSection(void);
/* Takes the debug section (waiting). disable != 0: debugging off and the
 * section released; 0: debugging on and the section kept until resumeDebug. */
PLC_API int32_t suspendDebug(int32_t disable);
PLC_API int32_t resumeDebug(void);
PLC_API int32_t InitiateDebugTransfer(void);
/* Waits for a hand-over; stores the hand-over's tick even if the wait
 * failed. 0 received, 1 wait failed. */
PLC_API int32_t WaitDebugData(uint32_t* tick);
PLC_API int32_t TryLockPython(void);         /* 1 taken, 0 not */
PLC_API int32_t LockPython(void);
PLC_API int32_t UnLockPython(void);
PLC_API int32_t WaitPythonCommands(void);
PLC_API int32_t UnBlockPythonCommands(void);
/* Stores `exchange` if *target equals `compared`; returns the old value.
 * Note the argument order: compared before exchange. */
PLC_API int32_t AtomicCompareExchange(int32_t* target, int32_t compared, int32_t exchange);
/* The same for 64 bits, serialised by Atomic64CS: indivisible only with
 * respect to other calls of itself. */
PLC_API int64_t AtomicCompareExchange64(int64_t* target, int64_t compared, int64_t exchange);

/* ---- Log rings -----------------------------------------------------------
 * Four rings of 16 KiB, one per level 0..3. Any thread may log, the cycle
 * thread included; writers never block on readers and never allocate.
 * A level of 4 or more names no ring: LogMessage and GetLogMessage return 0
 * and GetLogCount returns 0, touching nothing.
 * A message read back is exactly the one stored under that index since the
 * last ResetLogCount, or it is reported not found (0, nothing written):
 * also while writers, readers and resets run at the same time.
 * Null pointers are refused, never dereferenced: LogMessage with a null
 * text and a length above 0 returns 0 and logs nothing; GetLogMessage with
 * a null buffer copies nothing (the length is still returned), and skips
 * any null tick, seconds or nanoseconds pointer. */

/* Stores one message (at most 16,363 bytes): 1 stored, 0 refused as too
 * long (then "Logging error : message too big" is logged at level 0) or
 * as a null text. */
PLC_API int32_t LogMessage(uint8_t level, const char* text, uint32_t length);
PLC_API uint32_t GetLogCount(uint8_t level);
/* Copies up to `capacity` bytes of message `index` and its tick and time;
 * returns the message's full length, or 0 when it cannot be found. */
PLC_API uint32_t GetLogMessage(uint8_t level, uint32_t index, char* buffer, uint32_t capacity,
                               uint32_t* tick, uint32_t* tv_sec, uint32_t* tv_nsec);
PLC_API void ResetLogCount(void);

/* ---- Tick alignment -------------------------------------------------------- */

/* Call at every sync event of an outside clock: negative while calibrating,
 * then with the phase percentage. A phase above 100 is the same place in
 * the period as one 100 less (150 aligns as 50, 200 as 100), so the tick
 * period never turns negative however large the phase. With a sync period
 * shorter than the tick, the first sync event after each change of
 * __tick aligns (also when __tick wraps or greatest_tick_count__ brings it
 * back to 0). Results:
 *   negative call         the events counted in this calibration: 0, 1, ...
 *   -1                    phase call while not calibrated; nothing done
 *   __tick (as signed)    sync period shorter than the tick and no new tick
 *                         since the last alignment; nothing done
 *   -3                    measured sync period zero or negative (one clock
 *                         millisecond, or the clock set back): timer left
 *                         alone, and so on every phase call until a
 *                         negative call starts a new calibration
 *   -4                    common_ticktime__ is 0: timer left alone and the
 *                         calibration dropped (phase calls give -1 until
 *                         a new one)
 *   -5                    the current cycle began in the future, or more
 *                         than four tick periods ago: the wall clock has
 *                         stepped (or the PLC is not cycling); timer left
 *                         alone, calibration kept
 *   otherwise             the timer was re-armed: the platform's non-zero
 *                         result, or on failure the length of the message
 *                         printed */
PLC_API int32_t align_tick(int32_t phase_percent);

/* ---- RT-to-nRT signals ----------------------------------------------------- */

/* A signal is an opaque record owned by the caller; new signals are
 * signalled (the first wait returns at once). Null on failure, logged at
 * level 0. */
PLC_API void* create_RT_to_nRT_signal(char* name);
PLC_API void delete_RT_to_nRT_signal(void* signal);
PLC_API int32_t wait_RT_to_nRT_signal(void* signal);     /* 0 when acquired */
PLC_API int32_t unblock_RT_to_nRT_signal(void* signal);  /* non-zero on success */
/* Yields the processor: non-zero when another thread ran, 0 when none did. */
PLC_API int32_t nRT_reschedule(void);

/* ---- Application: CONFIG0 ------------------------------------------------ */

/* The 31 BOOL globals of CONFIG0, in declaration order (debug index 0..30). */
#define PLC_CONFIG0_GLOBALS(X)                                                    \
  X(IN0) X(IN1) X(IN2) X(IN3) X(IN4) X(IN5) X(IN6) X(IN7) X(IN8) X(IN9) X(IN10) \
  X(IN11) X(IN12) X(IN13) X(IN14) X(IN15) X(OUT0) X(OUT1) X(OUT2) X(OUT3)       \
  X(OUT4) X(OUT5) X(OUT6) X(OUT7) X(OUT8) X(OUT9) X(OUT10) X(OUT11) X(OUT12)    \
  X(OUT13) X(OUT14)

/* For each global <n>: the cell CONFIG0__<n>, and its accessor triple.
 * __INIT_GLOBAL_<n> stores the value byte (flags untouched);
 * __IS_GLOBAL_<n>_FORCED returns flags & PLC_FLAG_FORCED;
 * __GET_GLOBAL_<n> returns the address of the value byte. */
#define PLC_DECLARE_CONFIG0_GLOBAL(n)                 \
  extern PLC_API PLC_BOOL_CELL CONFIG0__##n;          \
  PLC_API void __INIT_GLOBAL_##n(IEC_BOOL value);     \
  PLC_API IEC_BOOL __IS_GLOBAL_##n##_FORCED(void);    \
  PLC_API IEC_BOOL* __GET_GLOBAL_##n(void);
PLC_CONFIG0_GLOBALS(PLC_DECLARE_CONFIG0_GLOBAL)

extern PLC_API uint64_t common_ticktime__;      /* tick period in ns, 20,000,000 */
extern PLC_API uint32_t greatest_tick_count__;  /* 0: __tick wraps at 2^32 */

PLC_API void config_init__(void);
PLC_API void config_run__(uint32_t tick);

/* ---- Application: RES0 and its programs ---------------------------------- */

extern PLC_API IEC_BOOL TASK0;                  /* TRUE while the task is due */
extern PLC_API INBITINTERFACE RES0__INSTANCE0;
extern PLC_API INOUTCHK RES0__INSTANCE1;

PLC_API void RES0_init__(void);
PLC_API void RES0_run__(uint32_t tick);
PLC_API void INBITINTERFACE_init__(INBITINTERFACE* data, IEC_BOOL retain);
PLC_API void INBITINTERFACE_body__(INBITINTERFACE* data);
PLC_API void INOUTCHK_init__(INOUTCHK* data, IEC_BOOL retain);
PLC_API void INOUTCHK_body__(INOUTCHK* data);

/* ---- Debugger --------------------------------------------------------------
 * A host names a variable by its debug index, a row of the debugger's
 * table: 0..15 CONFIG0.IN0..IN15, 16..30 CONFIG0.OUT0..OUT14, 31..47
 * INSTANCE0 BIT0..BIT16, 48..63 INSTANCE0's bound cells IN0..IN15, 64..79
 * INSTANCE1's IN0..IN15, 80..94 INSTANCE1's OUT0..OUT14, 95 INSTANCE1
 * OR_OUT. Register and reset only while holding the debug section
 * (between suspendDebug(0) and resumeDebug). */

/* One row of the table: the variable's cell and its type code. */
typedef struct PLC_DEBUG_VARIABLE {
  void* cell;    /* start of the value cell, or of the bound cell */
  uint32_t type; /* PLC_TYPE_* code, + 20 bound, + 40 write-back bound */
} PLC_DEBUG_VARIABLE;

/* Calls `visit` once per debuggable row, in index order; any result it
 * returns is ignored. */
PLC_API void __for_each_variable_do(void (*visit)(const PLC_DEBUG_VARIABLE* row));
/* Size in bytes of the retained data (0 in this application); prints
 * "Retain size <n> " and a new line on standard output. */
PLC_API int32_t GetRetainSize(void);
/* Traces the variable at `index`, and forces it to the value at `force`
 * (its type's width; 127 bytes for STRING) unless that is null. 0
 * registered, or ignored for an index outside the table; 1 trace list full
 * (1024), 2 force list full (256), 3 force buffer full (1024 bytes): then
 * every registration is dropped, every force undone and the trace buffer
 * released. May wait for the programs of a running cycle to finish. */
PLC_API int32_t RegisterDebugVariable(int32_t index, void* force);
/* Empties the trace list and undoes every force. */
PLC_API void ResetDebugVariables(void);
/* Waits for a cycle's trace buffer: the traced values in list order, raw
 * bytes back to back (a STRING as its length byte and that many
 * characters). 0 delivered, with the cycle's tick, the byte count and the
 * buffer, which stays valid until FreeDebugData; 1 when the wait failed
 * (the PLC is not running). Size 0 at stop. */
PLC_API int32_t GetDebugData(uint32_t* tick, uint32_t* size, void** buffer);
/* Gives the trace buffer back, so a later cycle can fill it again. */
PLC_API void FreeDebugData(void);
PLC_API void __retrieve_debug(void); /* does nothing */

/* ---- Retain store -----------------------------------------------------------
 * Retained values live in "retain_buffer_file" (backup
 * "retain_buffer_file.bak") in the working directory: data length (4
 * bytes), identity length L (4), L identity bytes from PLC_ID's hex pairs,
 * the data, and the CRC-32 of all that (4); integers little-endian. The
 * debugger drives the store; a host may call it too, but not while the PLC
 * runs. */

/* CRC-32 (IEEE 802.3, reflected) of the earlier data followed by these
 * bytes; a previous CRC of 0 starts a new checksum. */
PLC_API uint32_t GenerateCRC32Sum(const void* data, uint32_t length, uint32_t previous);
/* 1 when the bytes from the file's position to its end end with their own
 * CRC-32, else 0. */
PLC_API int32_t CheckFileCRC(FILE* file);
/* 1 when the open retain file carries the current identity, else 0. */
PLC_API int32_t CheckFilehash(void);
/* Sizes the retained data and computes the identity and header checksum. */
PLC_API void InitRetain(void);
PLC_API void CleanupRetain(void);  /* frees the identity */
/* 1 when the named file passed both checks and stays open for reading. */
PLC_API int32_t CheckRetainFile(const char* name);
/* 1 when retained values may be read (nothing retained, or a valid file is
 * open), 0 when neither file is valid. */
PLC_API int32_t CheckRetainBuffer(void);
/* 1 when a save is due (more than 1 s since the last, or the final cycle). */
PLC_API int32_t RetainSaveNeeded(void);
PLC_API void InValidateRetainBuffer(void);  /* begins a save when one is due */
/* Adds `count` bytes at `offset` of the retained data to the save in progress. */
PLC_API void Retain(uint32_t offset, uint32_t count, void* bytes);
PLC_API void ValidateRetainBuffer(void);    /* completes the save in progress */
/* Reads `count` bytes at `offset` of the retained data from the open file:
 * 1 when all were read, else 0. */
PLC_API int32_t Remind(uint32_t offset, uint32_t count, void* destination);

/* ---- Debugger and Python bridge hooks (called by the lifecycle) ---------- */

PLC_API void __init_debug(void);
PLC_API void __publish_debug(void);
PLC_API void __cleanup_debug(void);
PLC_API int32_t __init_py_ext(int32_t argc, char** argv);  /* 0 on success */
PLC_API int32_t __retrieve_py_ext(void);
PLC_API void __publish_py_ext(void);
PLC_API void __cleanup_py_ext(void);

#ifdef __cplusplus
}
#endif

#endif /* PLCAPP_H */
