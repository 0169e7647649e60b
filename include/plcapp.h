/* plcapp.h - the library's exported interface.
 *
 * Every function and data object below is exported under its plain,
 * undecorated name. A host loads the library at run time and looks each
 * symbol up by that name (dlsym / GetProcAddress); it may also read and
 * write the exported data directly. All functions use the C calling
 * convention (cdecl on 32-bit Windows).
 *
 * Sections:
 *   version                      PLCAPP_VERSION_*, PLC_GetVersion
 *   lifecycle and time           startPLC ... PLC_ID
 *   host synchronisation         suspendDebug ... AtomicCompareExchange64
 *   log rings                    LogMessage ... ResetLogCount
 *   tick alignment               align_tick
 *   RT-to-nRT signals            create_RT_to_nRT_signal ...
 *   cycle timing                 PLC_GetCycleStats ... PLC_SetCycleCpu
 *   application entry points     config_init__, config_run__, the tick
 *   library blocks               LOGGER, PYTHON_EVAL, PYTHON_POLL, PYTHON_GEAR
 *   debugger                     variable table, trace and force
 *   retain store                 retain files, CRC-32, save timing
 *   debugger and Python hooks    called by the lifecycle
 *   Python bridge                __PythonEvalFB, PythonIterator
 */
#ifndef PLCAPP_H
#define PLCAPP_H

#include <stdio.h>

#include "plc_types.h"

#ifndef PLC_API
#define PLC_API /* set by the library's own build to export */
#endif

/* ---- Version -------------------------------------------------------------
 * The one version of the library, its headers and its packages: the build
 * reads these three lines, so they are the only place it is written. The
 * shared library's major version is its ABI version (libplcapp.so.MAJOR). */
#define PLCAPP_VERSION_MAJOR 0
#define PLCAPP_VERSION_MINOR 1
#define PLCAPP_VERSION_PATCH 0
#define PLCAPP_VERSION_TEXT_(major, minor, patch) #major "." #minor "." #patch
#define PLCAPP_VERSION_TEXT(major, minor, patch) PLCAPP_VERSION_TEXT_(major, minor, patch)
/* "MAJOR.MINOR.PATCH" of the headers compiled against. */
#define PLCAPP_VERSION_STRING \
  PLCAPP_VERSION_TEXT(PLCAPP_VERSION_MAJOR, PLCAPP_VERSION_MINOR, PLCAPP_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* Version of the loaded library, "MAJOR.MINOR.PATCH": static text, never
 * null, callable at any time from any thread. A host compares it with
 * PLCAPP_VERSION_STRING to see that it loaded the library it was built for.
 * (An addition of ours to the runtime's interface.) */
PLC_API const char* PLC_GetVersion(void);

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
 * success); 0 at once when no start is running, and 0 when its wait for
 * the cycle thread failed (logged at level 0; it still returns only after
 * the thread has ended, so no cycle runs once it has returned). A failed
 * wait for the cycle timer outside a stop ends cycling as a stop's does,
 * and is logged at level 0 with its error code. Forces end with the stop:
 * its reset takes the debug section, waiting up to one second for a host
 * that holds it; a host that keeps it longer keeps its lists, the failure
 * is logged at level 0, and the next start drops those forces. */
PLC_API int32_t stopPLC(void);
/* Wall-clock time with millisecond resolution; safe from any thread. A
 * null pointer is ignored (the clock is read, nothing is stored). */
PLC_API void PLC_GetTime(IEC_TIMESPEC* now);
/* Arms the cycle timer: first expiry after `next_ns`, then every
 * `period_ns` (whole milliseconds, at least 1 ms). Failure is printed. */
PLC_API void PLC_SetTimer(uint64_t next_ns, uint64_t period_ns);
/* Runs one cycle. Called before the first startPLC has initialised the
 * configuration (no bound cell is bound yet), the cycle runs no program. */
PLC_API void PLC_timer_notify(void);
/* The cycle thread's body; the argument is ignored and may be null. Before
 * any start there is no timer: its first wait fails and it returns 1 after
 * one final cycle, which runs no program. */
PLC_API uint32_t PlcLoop(void* unused);
PLC_API int32_t ForceSaveRetainReq(void);      /* the shutdown flag */
PLC_API int32_t __init(int32_t argc, char** argv);
PLC_API void __run(void);
PLC_API void __cleanup(void);

extern PLC_API uint32_t __tick;                 /* cycle counter */
/* Start of the current cycle. Its seconds are signed 32-bit (so they turn
 * negative on 2038-01-19 03:14:08 UTC); the library reads them as unsigned
 * wherever it computes with a time (tick alignment, the log's time stamps,
 * the retain save throttle), which is right until 2106-02-07 06:28:15 UTC. */
extern PLC_API IEC_TIMESPEC __CURRENT_TIME;
extern PLC_API PLC_HANDLE PLC_timer;
extern PLC_API PLC_HANDLE PLC_thread;
extern PLC_API int32_t PLC_shutdown;            /* 1 from the final cycle on */
extern PLC_API PLC_TIMEB timetmp;               /* last clock record read */
extern PLC_API char* PLC_ID;                    /* identity text, set by the host */

/* ---- Host synchronisation ---------------------------------------------- */
/* Waits return 0 when acquired and non-zero otherwise; releases return
 * non-zero on success and 0 on failure (count already 1, or no object).
 * A release that fails for another reason than a count already at 1 is
 * tried once more, so no lock is left held by nobody; such failures, and a
 * try-wait that fails rather than finding the object taken, are logged at
 * level 0 with their error code, from whichever thread they happen on. */

/* The four handles, PLC_timer and PLC_thread name live objects from their
 * creation in startPLC until stopPLC, which sets each to null before it
 * closes its object: a host never holds a closed handle whose slot another
 * object may reuse (where the platform's handles are 32-bit, a stale one
 * stays refused through 65,535 reuses of its slot, then could match). The
 * start holds the debug section until the debugger is initialised, so a
 * suspendDebug during startPLC waits for that. */
extern PLC_API PLC_HANDLE debug_sem;        /* debug section */
extern PLC_API PLC_HANDLE debug_wait_sem;   /* debug hand-over */
extern PLC_API PLC_HANDLE python_sem;       /* Python lock */
extern PLC_API PLC_HANDLE python_wait_sem;  /* Python wake-up */
extern PLC_API uint8_t __DEBUG;             /* non-zero: debugging enabled */
extern PLC_API PLC_CRITICAL_SECTION Atomic64CS;

PLC_API int32_t TryEnterDebugSection(void);  /* 1 entered (leave it again), 0 not */
PLC_API int32_t LeaveDebugSection(void);
/* Takes the debug section (waiting). disable != 0: debugging off and the
 * section released; 0: debugging on and the section kept until resumeDebug.
 * 0 done; 1 when the wait failed (no PLC, or the section's object gone):
 * the caller then does not hold the section and the switch is unchanged. */
PLC_API int32_t suspendDebug(int32_t disable);
PLC_API int32_t resumeDebug(void);
PLC_API int32_t InitiateDebugTransfer(void);
/* Waits for a hand-over; stores the hand-over's tick even if the wait
 * failed, unless `tick` is null (the wait and its result are the same).
 * 0 received, 1 wait failed. */
PLC_API int32_t WaitDebugData(uint32_t* tick);
PLC_API int32_t TryLockPython(void);         /* 1 taken, 0 not */
PLC_API int32_t LockPython(void);
PLC_API int32_t UnLockPython(void);
PLC_API int32_t WaitPythonCommands(void);
PLC_API int32_t UnBlockPythonCommands(void);
/* Stores `exchange` if *target equals `compared`; returns the old value.
 * Note the argument order: compared before exchange. */
PLC_API int32_t AtomicCompareExchange(int32_t* target, int32_t compared, int32_t exchange);
/* The same for 64 bits (target 8-byte aligned), one interlocked processor
 * instruction: indivisible with respect to every caller and never waits,
 * however its other callers are scheduled. Atomic64CS is still initialised
 * at load and deleted at unload, but this call does not take it. */
PLC_API int64_t AtomicCompareExchange64(int64_t* target, int64_t compared, int64_t exchange);

/* ---- Log rings -----------------------------------------------------------
 * Four rings of 16 KiB, one per level 0..3. Any thread may log, the cycle
 * thread included; writers never block on readers and never allocate.
 * A level of 4 or more names no ring: LogMessage and GetLogMessage return 0
 * and GetLogCount returns 0, touching nothing.
 * A message read back is exactly the one stored under that index since the
 * last ResetLogCount, or it is reported not found (0, nothing written):
 * also while writers, readers and resets run at the same time, and after
 * any number of resets (each record is tied to a 64-bit count of resets,
 * which does not wrap). A message whose LogMessage has returned is found
 * until newer messages take its place in the ring or a reset comes; one
 * still being stored reads as not found and may be asked for again, and
 * hides no other. What a writer stalled in LogMessage can cost: overtaken
 * by a ring's worth (16 KiB) of newer messages at its level, or by a reset,
 * its own message is lost (LogMessage still returns 1), and it stores
 * nothing more once it sees that, which it looks for before each piece of
 * at most 64 bytes and before its 20-byte trailer. Only a writer stalled
 * between such a look and the store after it, and overtaken just then,
 * still makes that one store: the newer messages under those bytes (at
 * most five) and the one 1,024 indexes newer than its own then read as not
 * found, never as something else. A message whose writer cannot tell its
 * reset count (255 resets or more during its own reservation) is lost the
 * same way.
 * Null pointers are refused, never dereferenced: LogMessage with a null
 * text and a length above 0 returns 0 and logs nothing; GetLogMessage with
 * a null buffer copies nothing (the length is still returned), and skips
 * any null tick, seconds or nanoseconds pointer. */

/* The four levels, by what is logged at each. */
enum PLC_LOG_LEVEL {
  PLC_LOG_LEVEL_CRITICAL = 0, /* the runtime's own failures */
  PLC_LOG_LEVEL_WARNING = 1,  /* a fallback taken, e.g. retained data invalid */
  PLC_LOG_LEVEL_INFO = 2,     /* the application's messages (LOGGER's default) */
  PLC_LOG_LEVEL_DEBUG = 3,    /* detail for whoever debugs the application */
  PLC_LOG_LEVEL_COUNT = 4     /* levels from here on name no ring */
};
#define PLC_LOG_RING_BYTES 16384   /* one ring's size */
#define PLC_LOG_MESSAGE_MAX 16363  /* the longest message a ring stores */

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
 *                         printed; or 1 when the tick is due within a
 *                         millisecond and the timer's schedule already has
 *                         it at the same period (then it is left alone:
 *                         re-arming at that instant could lose or double it)
 * The phase error is taken from the nearest wanted place of a tick, never
 * more than half a period (of the base period, or of the sync period when
 * that is shorter than the tick) either way: a sync event just before a
 * tick does not postpone it and one just after a tick adds none. */
PLC_API int32_t align_tick(int32_t phase_percent);

/* align_tick's results for a phase call that aligns nothing (see above). */
enum PLC_ALIGN_RESULT {
  PLC_ALIGN_NOT_CALIBRATED = -1,
  PLC_ALIGN_UNUSABLE_SYNC_PERIOD = -3,
  PLC_ALIGN_NO_TICK_PERIOD = -4,
  PLC_ALIGN_CLOCK_STEPPED = -5
};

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

/* ---- Cycle timing --------------------------------------------------------
 * Every cycle started by a timer expiry is measured with two monotonic clock
 * readings: when the cycle thread woke and when the cycle's last step ended.
 * The wake-up latency is the wake time minus the expiry the cycle was due
 * for, computed from the timer's arming (first delay, whole-millisecond
 * period); it is negative when a timer fires early. Expiries that fell due
 * while a cycle or the wake-up ran long are coalesced into one (ticks are
 * lost, never caught up) and counted in lost_ticks. The final cycle of a
 * stop and a cycle on an arming that failed are not measured.
 * The figures start again at every startPLC and survive stopPLC. */

#define PLC_CYCLE_HISTOGRAM_BUCKETS 128

/* All members 64-bit: the same layout, 1088 bytes, in every build. */
typedef struct PLC_CYCLE_STATS {
  uint64_t cycles;          /* cycles measured */
  uint64_t lost_ticks;      /* expiries coalesced into an earlier one */
  int64_t latency_min_ns;   /* wake-up latency: wake minus scheduled expiry */
  int64_t latency_mean_ns;
  int64_t latency_max_ns;
  int64_t exec_min_ns;      /* execution: wake to the end of the last step */
  int64_t exec_mean_ns;
  int64_t exec_max_ns;
  /* Cycles by latency. Bucket 0: below 1024 ns (negative included); bucket
   * i >= 1 from PLC_CycleHistogramFloorNs(i) up to the next bucket's floor,
   * eight buckets per doubling; the last one has no upper end (from about
   * 58.7 ms). All zero while cycles is 0. */
  uint64_t latency_histogram[PLC_CYCLE_HISTOGRAM_BUCKETS];
} PLC_CYCLE_STATS;

/* Lower end of histogram bucket i, in ns: 0 for bucket 0, otherwise
 * (8 + (i - 1) % 8) << (7 + (i - 1) / 8), so 1024, 1152, ..., 1920, 2048;
 * INT64_MAX past the last bucket. */
static inline int64_t PLC_CycleHistogramFloorNs(uint32_t bucket) {
  if (bucket == 0) return 0;
  if (bucket >= PLC_CYCLE_HISTOGRAM_BUCKETS) return INT64_MAX;
  return (int64_t)(8 + (bucket - 1) % 8) << (7 + (bucket - 1) / 8);
}

/* Copies the figures measured since startPLC or the last reset; any thread,
 * while running or stopped. Never blocks the cycle. Null is ignored. */
PLC_API void PLC_GetCycleStats(PLC_CYCLE_STATS* stats);
/* Starts the figures again from zero; any thread. While the PLC runs, the
 * cycle thread clears them itself on its next cycle and until then
 * PLC_GetCycleStats reports zero. */
PLC_API void PLC_ResetCycleStats(void);
/* Asks for the cycle thread of the next startPLC to run under a real-time
 * policy: 1..99 is the SCHED_FIFO priority on Linux, and the time-critical
 * thread priority on Windows; 0 (the default) is normal priority. The
 * cycle thread takes it itself before its first wait, so its first cycle
 * already runs under it. Kept across starts. Returns 0 when taken, 1 for a
 * priority outside 0..99 (nothing changes). A request the system refuses
 * is printed once by startPLC on standard output,
 * "startPLC real-time priority %d refused, error: %d\n", and the PLC runs
 * at normal priority. */
PLC_API int32_t PLC_SetRealTimePriority(int32_t priority);
/* The highest CPU number PLC_SetCycleCpu takes. */
#define PLC_CYCLE_CPU_MAX 1023
/* Asks for the cycle thread of the next startPLC to run on one CPU only,
 * numbered from 0 as the system numbers them; -1 (the default) lets it run
 * on any CPU the process may use. The cycle thread pins itself before its
 * first wait. On Windows the CPU is one bit of the thread's affinity mask
 * (0..31 in this 32-bit build). Kept across starts. Returns 0 when taken,
 * 1 for a number outside -1..PLC_CYCLE_CPU_MAX (nothing changes). A CPU the
 * system refuses (one it does not have, or one outside the process's own
 * set) is printed once by startPLC on standard output,
 * "startPLC cycle CPU %d refused, error: %d\n", and the thread runs on any
 * CPU. Pinning helps only together with keeping other work off that CPU
 * (isolcpus, cpusets): alone it also takes away the scheduler's freedom to
 * move the thread to an idle CPU. */
PLC_API int32_t PLC_SetCycleCpu(int32_t cpu);

/* ---- The application's entry points ----------------------------------------
 * Every application linked with the runtime defines these; its own names
 * (globals, accessors, program instances, debug indexes) are in the
 * application's header, e.g. plcapp_app.h for the shipped one. */

/* Tick period in ns (20,000,000 in the shipped application). A host may
 * change it before startPLC; 0 there means 1 ms (__init stores 1,000,000). */
extern PLC_API uint64_t common_ticktime__;
extern PLC_API uint32_t greatest_tick_count__;  /* 0: __tick wraps at 2^32 */

PLC_API void config_init__(void);       /* at every start, before the debugger */
PLC_API void config_run__(uint32_t tick); /* once per cycle: the application's tasks */

/* ---- Library blocks ---------------------------------------------------------
 * Any instance can be initialised and run: the owning program calls the
 * init operation once from its own init (passing its `retain`; TRUE also
 * sets flag_retain on every cell) and the body once per execution, on the
 * cycle thread. With EN FALSE a body only sets ENO FALSE. */

/* LOGGER: logs TEXT at level SEVERITY (low byte) on each rising edge of
 * TRIGGER; SEVERITY starts at 2. */
PLC_API void LOGGER_init__(LOGGER* data, IEC_BOOL retain);
PLC_API void LOGGER_body__(LOGGER* data);
/* PYTHON_EVAL: has the host evaluate SOURCE once per rising edge of TRIGGER;
 * the answer arrives in ANSWER with DONE TRUE in a later cycle. Edges before
 * the answer has arrived are ignored. */
PLC_API void PYTHON_EVAL_init__(PYTHON_EVAL* data, IEC_BOOL retain);
PLC_API void PYTHON_EVAL_body__(PYTHON_EVAL* data);
/* PYTHON_POLL: evaluations one after another, one in flight at a time, for
 * as long as TRIGGER is TRUE; DONE in each execution that collects one. */
PLC_API void PYTHON_POLL_init__(PYTHON_POLL* data, IEC_BOOL retain);
PLC_API void PYTHON_POLL_body__(PYTHON_POLL* data);
/* PYTHON_GEAR: while TRIGGER is TRUE, one evaluation every PERIOD-th
 * execution (PERIOD 0: every 65,536th) through its inner EVALUATOR. */
PLC_API void PYTHON_GEAR_init__(PYTHON_GEAR* data, IEC_BOOL retain);
PLC_API void PYTHON_GEAR_body__(PYTHON_GEAR* data);

/* ---- Debugger --------------------------------------------------------------
 * A host names a variable by its debug index, a row of the debugger's
 * table. The application's header lists the rows and names each index
 * (plcapp_app.h: PLC_DEBUG_CONFIG0_IN0, ...); the variables file beside the
 * library gives each index's full name, cell kind and IEC type. Register
 * and reset only while holding the debug section (between suspendDebug(0)
 * and resumeDebug). */

/* The debugger's list lengths. */
#define PLC_TRACE_LIST_LENGTH 1024  /* variables traced at once */
#define PLC_FORCE_LIST_LENGTH 256   /* variables forced at once */
#define PLC_FORCE_BUFFER_BYTES 1024 /* forced values of bound cells, together */

/* RegisterDebugVariable's results. */
enum PLC_REGISTER_RESULT {
  PLC_REGISTER_OK = 0,                /* registered, or an index outside the table ignored */
  PLC_REGISTER_TRACE_LIST_FULL = 1,
  PLC_REGISTER_FORCE_LIST_FULL = 2,
  PLC_REGISTER_FORCE_BUFFER_FULL = 3
};

/* One row of the table: the variable's cell and its type code. */
typedef struct PLC_DEBUG_VARIABLE {
  void* cell;    /* start of the value cell, or of the bound cell */
  uint32_t type; /* PLC_TYPE_* code, + 20 bound, + 40 write-back bound */
} PLC_DEBUG_VARIABLE;

/* Calls `visit` once per debuggable row, in index order; any result it
 * returns is ignored. */
PLC_API void __for_each_variable_do(void (*visit)(const PLC_DEBUG_VARIABLE* row));
/* Size in bytes of the retained data (0 in the shipped application); prints
 * "Retain size <n> " and a new line on standard output. */
PLC_API int32_t GetRetainSize(void);
/* Traces the variable at `index`, and forces it to the value at `force`
 * (its type's width; 127 bytes for STRING) unless that is null. 0
 * registered, or ignored for an index outside the table; 1 trace list full
 * (PLC_TRACE_LIST_LENGTH), 2 force list full (PLC_FORCE_LIST_LENGTH), 3
 * force buffer full (PLC_FORCE_BUFFER_BYTES; PLC_REGISTER_*): then
 * every registration is dropped and every force undone; a trace buffer the
 * host holds stays its own until FreeDebugData. May wait for the programs
 * of a running cycle to finish. */
PLC_API int32_t RegisterDebugVariable(int32_t index, void* force);
/* Empties the trace list and undoes every force. */
PLC_API void ResetDebugVariables(void);
/* Waits for a cycle's trace buffer: the traced values in list order, raw
 * bytes back to back (a STRING as its length byte and that many
 * characters). 0 delivered, with the cycle's tick, the byte count and the
 * buffer, which stays valid until FreeDebugData; 1 when the wait failed
 * (the PLC is not running). Size 0 at stop. Any of the three pointers may
 * be null; nothing is stored through it. */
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

/* ---- Python bridge --------------------------------------------------------
 * Blocks queue texts on the cycle thread; one host thread evaluates them.
 * Requests are served in the order they were made, each block having at
 * most one in the exchange. */

/* The block-side exchange step, run by a Python block's body each execution
 * with EN TRUE: `poll` 0 for a one-shot block, 1 for a polling block. */
PLC_API void __PythonEvalFB(int32_t poll, PYTHON_EVAL* block);
/* For the host's Python thread, called in a loop: first with a null answer,
 * then with the answer (zero-terminated; null counts as empty, more than 126
 * bytes is cut to 126) to the text the previous call returned. Waits until a
 * block has queued a text and returns it zero-terminated, storing the
 * block's address (opaque, stable: one Python context per block) through
 * `identity` when that is not null. The text stays valid until the next
 * call. Returns null once the PLC is stopped (at once from then on, until
 * the next start) or when the bridge's objects do not exist. One host
 * thread only: the bridge belongs to the thread whose call returned a text
 * until that thread calls again (with the answer); any other thread calling
 * meanwhile, or while a call is inside, gets null at once and its answer is
 * ignored (logged once a start at level 0). However many blocks ask, each
 * is served in turn: between two of its texts the host gets at most about
 * one text of every other block. */
PLC_API const char* PythonIterator(const char* answer, void** identity);

#ifdef __cplusplus
}
#endif

#endif /* PLCAPP_H */
