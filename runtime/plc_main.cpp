// PLC lifecycle and cycle driver.
//
//   load/unload hooks   prepare and delete the lock of the 64-bit exchange
//   startPLC/__init     create the shared objects, initialise, arm, start
//   PlcLoop/cycle       one cycle per timer expiry, in a fixed order
//   stopPLC/__cleanup   final cycle, clean up, close
//   clock and timer     PLC_GetTime, PLC_SetTimer
//
// Data shared with other threads is touched only through relaxed atomics
// (the semaphores and the thread start/end order everything else), so the
// exported objects keep their plain C types.
#include <atomic>
#include <clocale>
#include <cstdio>

#include "include/plcapp.h"
#include "platform/platform.h"
#include "runtime/application.h"
#include "runtime/cycle_hooks.h"
#include "runtime/cycle_stats.h"
#include "runtime/plc_clock.h"
#include "runtime/plc_runtime.h"
#include "runtime/program_phase.h"
#include "common/relaxed.h"

using plc::load;
using plc::store;

extern "C" {

uint32_t __tick;
// Aligned so that the cycle can publish the pair with one 64-bit store.
alignas(8) IEC_TIMESPEC __CURRENT_TIME;
PLC_HANDLE PLC_timer;
PLC_HANDLE PLC_thread;
int32_t PLC_shutdown;
PLC_TIMEB timetmp;
char* PLC_ID;
PLC_HANDLE debug_sem;
PLC_HANDLE debug_wait_sem;
PLC_HANDLE python_sem;
PLC_HANDLE python_wait_sem;
alignas(8) PLC_CRITICAL_SECTION Atomic64CS;

}  // extern "C"

namespace {

// 0 until the configuration and the debugger are initialised, then 1;
// decides whether __cleanup cleans up the Python bridge.
int init_level;

// Whether a start owns the PLC's objects: from a startPLC that succeeds
// until the stopPLC after it. A second start in between would orphan the
// running cycle thread and its handles, so it is refused; a stop without a
// start has nothing to stop.
enum RunState : int { kStopped, kStarting, kRunning, kStopping };
std::atomic<int> run_state{kStopped};

// Set by the cycle thread as it ends: stopPLC's fallback when its wait for
// the thread fails.
std::atomic<bool> cycle_thread_ended{false};

// The start-up objects, in the order stopPLC closes them.
PLC_HANDLE* const kStartHandles[] = {&PLC_timer, &debug_wait_sem, &debug_sem, &python_wait_sem, &python_sem};

static_assert(sizeof(PLC_CRITICAL_SECTION) >= plat::kCriticalSectionBytes);
static_assert(std::atomic_ref<IEC_TIMESPEC>::is_always_lock_free,
              "the cycle's time stamp must be published without a lock");

// Prints a start-up or timer failure and returns what printf returned.
int report(const char* format, std::uint32_t code) { return plc::print_message(format, static_cast<int>(code)); }

__attribute__((constructor)) void velkor_dll_init() { plat::critical_section_init(&Atomic64CS); }
__attribute__((destructor)) void velkor_dll_destroy() { plat::critical_section_delete(&Atomic64CS); }

constexpr plc::CycleHooks kDefaultHooks = {
    .config_init = [] { plc::application().config_init(); },
    .init_debug = __init_debug,
    .init_py_ext = __init_py_ext,
    .retrieve_py_ext = __retrieve_py_ext,
    .config_run = [](std::uint32_t tick) { plc::application().config_run(tick); },
    .publish_debug = __publish_debug,
    .publish_py_ext = __publish_py_ext,
    .cleanup_py_ext = __cleanup_py_ext,
    .cleanup_debug = __cleanup_debug,
};
plc::CycleHooks hooks = kDefaultHooks;

}  // namespace

namespace plc {

CycleHooks& cycle_hooks() { return hooks; }
const CycleHooks& default_cycle_hooks() { return kDefaultHooks; }

IEC_TIMESPEC current_time() {
  return std::atomic_ref<IEC_TIMESPEC>(__CURRENT_TIME).load(std::memory_order_relaxed);
}

std::int32_t set_cycle_timer(std::uint64_t next_ns, std::uint64_t period_ns) {
  // Relative due times are negative counts of 100 ns; a delay below 100 ns,
  // or one negative as a signed number, turns into a due time in the past.
  const std::int64_t due = -(static_cast<std::int64_t>(next_ns) / 100);
  // Whole milliseconds, at least 1; a period beyond the platform's 32-bit
  // range is held at its largest value rather than cut to a random one.
  constexpr std::uint64_t kLongestPeriodMs = 0x7FFFFFFF;
  const std::uint64_t whole_ms = period_ns / 1000000;
  const std::int32_t period_ms = static_cast<std::int32_t>(
      whole_ms == 0 ? 1 : (whole_ms > kLongestPeriodMs ? kLongestPeriodMs : whole_ms));
  const std::int64_t armed_at = plat::monotonic_ns();
  const std::int32_t armed = plat::timer_set(load(PLC_timer), due, period_ms);
  if (armed != 0) {
    cycle_schedule_armed(armed_at, -due * 100, std::int64_t{period_ms} * 1000000);
    return armed;
  }
  return report("SetWaitableTimer failed (%d)\n", plat::last_error());
}

std::int32_t move_cycle_timer(std::uint64_t next_ns, std::uint64_t period_ns) {
  // A tick wanted now is the one case where re-arming goes wrong: it
  // cancels an expiry that is due but has not fired yet (a tick lost), or
  // adds one to an expiry that has fired but whose cycle has not yet
  // stamped its start (a tick too many), and at that instant nobody can
  // tell which. When the schedule running already has that tick and the
  // period asked for, the timer is left as it is.
  constexpr std::int64_t kMillisecond = 1000000;
  const auto delay = static_cast<std::int64_t>(next_ns);
  if (delay < kMillisecond) {
    const std::uint64_t whole_ms = period_ns / 1000000;
    const std::int64_t period = std::int64_t(whole_ms == 0 ? 1 : whole_ms) * kMillisecond;
    const std::int64_t at = plat::monotonic_ns() + (delay > 0 ? delay : 0);
    if (cycle_schedule_has_expiry_near(at, period, kMillisecond)) return 1;
  }
  return set_cycle_timer(next_ns, period_ns);
}

}  // namespace plc

extern "C" {

void PLC_GetTime(IEC_TIMESPEC* now) {
  // Each call reads into its own record, so concurrent callers never mix
  // two readings; the shared record only mirrors the latest one.
  plat::WallClock clock{};
  plat::wall_clock(&clock);
  store(timetmp.time, clock.seconds);
  store(timetmp.millitm, clock.millis);
  if (now == nullptr) return;
  now->tv_sec = clock.seconds;
  now->tv_nsec = static_cast<int32_t>(clock.millis) * 1000000;
}

void PLC_SetTimer(uint64_t next_ns, uint64_t period_ns) { plc::set_cycle_timer(next_ns, period_ns); }

int32_t ForceSaveRetainReq(void) { return load(PLC_shutdown); }

int32_t __init(int32_t argc, char** argv) {
  init_level = 0;
  if (load(common_ticktime__) == 0) store(common_ticktime__, uint64_t{1000000});
  plc::restart_plc_clock();
  hooks.config_init();
  hooks.init_debug();
  init_level = 1;
  return hooks.init_py_ext(argc, argv);
}

void __run(void) {
  uint32_t tick = load(__tick) + 1u;
  const uint32_t greatest = load(greatest_tick_count__);
  if (greatest != 0) tick %= greatest;
  store(__tick, tick);
  hooks.retrieve_py_ext();
  plc::program_phase_begin();
  hooks.config_run(tick);
  plc::program_phase_end();
  hooks.publish_debug();
  hooks.publish_py_ext();
}

void PLC_timer_notify(void) {
  IEC_TIMESPEC now;
  PLC_GetTime(&now);
  std::atomic_ref<IEC_TIMESPEC>(__CURRENT_TIME).store(now, std::memory_order_relaxed);
  // The timers' clock: monotonic, whatever the wall clock above does.
  plc::plc_clock_cycle(plat::monotonic_ns(), load(common_ticktime__));
  __run();
}

uint32_t PlcLoop(void* /*unused*/) {
  store(PLC_shutdown, int32_t{0});
  plc::prepare_cycle_thread();
  for (;;) {
    // Any failed wait (above all: stopPLC closed the timer) makes the next
    // cycle the final one; so does a stop under way, whatever became of
    // its timer calls.
    const bool expired = plat::wait(load(PLC_timer), plat::kInfinite) == plat::kWaitObject0;
    const bool stopping = run_state.load() == kStopping;
    if (!expired && !stopping) {
      plc::log_failure("PlcLoop: the wait for the cycle timer failed, the cycle ends", plat::last_error());
    }
    if (!expired || stopping) store(PLC_shutdown, int32_t{1});
    const std::int64_t woke = plat::monotonic_ns();
    PLC_timer_notify();
    if (expired) plc::cycle_stats_record(woke, plat::monotonic_ns());
    if (load(PLC_shutdown) != 0) {
      cycle_thread_ended.store(true);
      return static_cast<uint32_t>(load(PLC_shutdown));
    }
  }
}

// Undoes a start that failed part-way: cleans up what __init set up, in
// stopPLC's order, and closes every object created so far, so that nothing
// leaks and a later start begins from nothing.
static int32_t abandon_start(bool initialised) {
  if (initialised) __cleanup();
  for (PLC_HANDLE* h : kStartHandles) {
    if (load(*h) != nullptr) plat::close(load(*h));
    store(*h, PLC_HANDLE{nullptr});
  }
  run_state.store(kStopped);
  return 1;
}

int32_t startPLC(int32_t argc, char** argv) {
  int idle = kStopped;
  if (!run_state.compare_exchange_strong(idle, kStarting)) {
    plc::print_message("startPLC refused: the PLC is already started; call stopPLC first\n");
    return 1;
  }
  // Part of what startPLC promises its hosts: the texts exchanged with the
  // host's Python evaluator, and every number printed in this process, use
  // a '.' whatever locale the host had set. The locale is the process's, so
  // this is a process-wide change on purpose; a host that needs another
  // numeric locale sets it again after startPLC.
  std::setlocale(LC_NUMERIC, "C");

  // Forget the handles of the previous run, all closed by now, so that a
  // failed start leaves nothing stale for stopPLC to close or wait on.
  for (PLC_HANDLE* h : {&debug_sem, &debug_wait_sem, &python_sem, &python_wait_sem, &PLC_timer,
                        &PLC_thread}) {
    store(*h, PLC_HANDLE{nullptr});
  }

  struct SemaphoreSpec {
    PLC_HANDLE* handle;
    std::int32_t initial;
    const char* failure;
  };
  const SemaphoreSpec semaphores[] = {
      // Taken by the start itself until the debugger is initialised: see below.
      {&debug_sem, 0, "startPLC CreateSemaphore debug_sem error: %d\n"},
      {&debug_wait_sem, 0, "startPLC CreateSemaphore debug_wait_sem error: %d\n"},
      {&python_sem, 1, "startPLC CreateSemaphore python_sem error: %d\n"},
      {&python_wait_sem, 0, "startPLC CreateSemaphore python_wait_sem error: %d\n"},
  };
  for (const SemaphoreSpec& s : semaphores) {
    store(*s.handle, plat::semaphore_create(s.initial, 1));
    if (load(*s.handle) == nullptr) {
      report(s.failure, plat::last_error());
      return abandon_start(false);
    }
  }

  plat::time_begin_period(1);

  // Unnamed: a named timer would be shared with every other process that
  // opens the same name, which would then take our expiries.
  store(PLC_timer, plat::timer_create(nullptr));
  if (load(PLC_timer) == nullptr) {
    report("CreateWaitableTimer failed (%d)\n", plat::last_error());
    return abandon_start(false);
  }

  if (__init(argc, argv) != 0) return abandon_start(true);
  // The debug section was created taken: a client that asks for it while
  // the PLC starts (suspendDebug) gets it only now, so its registrations
  // never meet __init_debug emptying the lists, and this release orders
  // everything __init did before anything the client does. A release that
  // fails is tried once more; a section nobody could ever take again fails
  // the start. One found free already (a late client of the last run that
  // released a reused handle value) is free, as wanted.
  plc::open_debug_section();
  const auto released = [] {
    return plat::semaphore_release(load(debug_sem)) != 0 || plat::last_error() == plat::kErrorTooManyPosts;
  };
  if (!released() && !released()) {
    report("startPLC ReleaseSemaphore debug_sem error: %d\n", plat::last_error());
    return abandon_start(true);
  }

  // Everything the cycle will touch in this library (code, cells, log
  // rings, the debugger's and the statistics' buffers) is made present
  // now, so that no cycle pays for a page's first use.
  plat::prefault_module(&__tick);

  plc::cycle_stats_clear();
  const uint64_t period = load(common_ticktime__);
  PLC_SetTimer(period, period);

  // A PLC without its cycle thread would never cycle: that is a failed start.
  cycle_thread_ended.store(false);
  plc::begin_cycle_tuning();
  store(PLC_thread, plat::thread_create(PlcLoop, nullptr));
  if (load(PLC_thread) == nullptr) {
    report("startPLC CreateThread error: %d\n", plat::last_error());
    return abandon_start(true);
  }
  plc::report_cycle_tuning(load(PLC_thread));
  run_state.store(kRunning);
  return 0;
}

void __cleanup(void) {
  if (init_level > 0) hooks.cleanup_py_ext();
  hooks.cleanup_debug();
}

int32_t stopPLC(void) {
  int running = kRunning;
  if (!run_state.compare_exchange_strong(running, kStopping)) return 0;  // no thread, no handle to close
  // The kernel does not end a wait when the handle is closed: a wait on a
  // timer that never expires again (its arming failed, or it was stopped)
  // would hold the cycle thread, and us, for ever. Re-armed to expire now
  // and every millisecond, the timer ends any pending wait within a
  // millisecond with one more ordinary cycle; once closed, the next wait
  // fails and the final cycle runs.
  // The cycle thread also ends on the first expiry it sees from now on
  // (run_state), so a failed re-arm or close cannot keep it cycling.
  plc::cycle_schedule_unknown();
  if (plat::timer_set(load(PLC_timer), 0, 1) == 0 && plat::timer_set(load(PLC_timer), 0, 1) == 0) {
    plc::log_failure("stopPLC: re-arming the cycle timer failed", plat::last_error());
  }
  if (plat::close(load(PLC_timer)) == 0) plc::log_failure("stopPLC: closing the cycle timer failed", plat::last_error());
  // Never on before the thread has ended: a cycle after stopPLC returned
  // would run beside the clean-up. A failed wait is reported (result 0)
  // and replaced by watching the thread's own end.
  bool joined = plat::wait(load(PLC_thread), plat::kInfinite) == plat::kWaitObject0;
  if (!joined) {
    plc::log_failure("stopPLC: the wait for the cycle thread failed", plat::last_error());
    while (!cycle_thread_ended.load()) plat::yield();
  }
  __cleanup();
  // Each exported handle is cleared before its object is closed, so no host
  // that reads it after the stop holds a stale handle (one whose slot a
  // later object may have taken): it finds null, which every call refuses.
  const auto forget = [](PLC_HANDLE& h) {
    const PLC_HANDLE kept = load(h);
    store(h, PLC_HANDLE{nullptr});
    return kept;
  };
  plat::close(forget(debug_wait_sem));
  plat::close(forget(debug_sem));
  plat::close(forget(python_wait_sem));
  plat::close(forget(python_sem));
  forget(PLC_timer);  // closed above
  const int32_t closed = plat::close(forget(PLC_thread));
  run_state.store(kStopped);
  return joined ? closed : 0;
}

}  // extern "C"
