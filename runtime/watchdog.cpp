// The task watchdog.
//
//   settings      what PLC_SetWatchdog asked for, taken by each start
//   cycle side    the cycle thread publishes each cycle's wake time and
//                 number, counts overruns at its end and trips on a run of
//                 them: relaxed stores and a compare, no lock, no call
//   thread        a watchdog thread of its own wakes about twice per limit
//                 (at most every 100 ms, exactly at a running cycle's
//                 deadline) and trips on a cycle still running past
//                 time x sensitivity, which the cycle thread itself can
//                 never see when it is stuck in it
//   trip          log the figures at level 0, count, and for STOP halt
//                 the cycle and put the outputs in their safe state
//
// Who trips a cycle: whichever side first exchanges its number into
// g_tripped_cycle, so one cycle is tripped at most once. A reader of the
// cycle in progress reads its number and wake time, then the clock, then
// both again: unchanged, that cycle was still running at the clock reading.
#include "runtime/watchdog.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "common/relaxed.h"
#include "include/plcapp.h"
#include "platform/platform.h"
#include "runtime/cycle_hooks.h"
#include "runtime/report.h"

namespace {

// ---- Settings ---------------------------------------------------------------

constexpr std::uint64_t kLongestLimitNs = std::uint64_t{1} << 62;

struct Settings {
  std::atomic<std::uint64_t> time_ns{0};
  std::atomic<std::uint32_t> sensitivity{1};
  std::atomic<std::int32_t> action{PLC_WATCHDOG_LOG};
};
Settings g_next;  // for the next start

// This start's settings: written by startPLC before either thread exists.
std::atomic<bool> g_on{false};
std::atomic<std::int64_t> g_time_ns{0};
std::atomic<std::int64_t> g_sensitivity{1};
std::atomic<std::int64_t> g_limit_ns{0};  // time x sensitivity: one cycle
std::atomic<std::int32_t> g_action{PLC_WATCHDOG_LOG};

// Whether PLC_SetWatchdog may change the settings: not while a start runs.
std::atomic<bool> g_started{false};

// ---- Cycle in progress ------------------------------------------------------

std::atomic<std::uint64_t> g_cycle{0};          // number of the cycle last begun
std::atomic<std::int64_t> g_begin{0};           // its wake time; 0 between cycles
std::atomic<std::uint64_t> g_tripped_cycle{0};  // the last cycle that tripped
std::atomic<bool> g_halted{false};              // a STOP trip: no further cycle

// ---- Figures ------------------------------------------------------------------

std::atomic<std::uint64_t> g_overruns{0};        // cycle thread only
std::atomic<std::uint64_t> g_in_row{0};          // cycle thread only
std::atomic<std::int64_t> g_longest_ended{0};    // cycle thread only
std::atomic<std::int64_t> g_longest_running{0};  // watchdog thread only
std::atomic<std::uint64_t> g_trips{0};
std::atomic<std::int32_t> g_state{PLC_WATCHDOG_OFF};

// ---- Thread -------------------------------------------------------------------

plat::Handle g_wake = nullptr;    // released by watchdog_stop
plat::Handle g_thread = nullptr;

template <typename T>
T own(const std::atomic<T>& a) {
  return a.load(std::memory_order_relaxed);
}

const char* action_name(std::int32_t action) { return action == PLC_WATCHDOG_STOP ? "stop" : "log"; }

void act(std::int32_t action) {
  g_trips.fetch_add(1, std::memory_order_relaxed);
  if (action != PLC_WATCHDOG_STOP) return;
  g_halted.store(true, std::memory_order_release);
  g_state.store(PLC_WATCHDOG_TRIPPED, std::memory_order_relaxed);
  plc::cycle_hooks().safe_outputs();
}

// The cycle thread: `overruns` in a row, the last of them executing `exec`.
void trip_in_row(std::uint64_t overruns, std::int64_t exec) {
  const std::int32_t action = own(g_action);
  char text[200];
  std::snprintf(text, sizeof text,
                "watchdog: the cycle of tick %u overran %llu times in a row, the last executing %lld ns "
                "(limit %lld ns); action %s",
                static_cast<unsigned>(plc::load(__tick)), static_cast<unsigned long long>(overruns),
                static_cast<long long>(exec), static_cast<long long>(own(g_time_ns)), action_name(action));
  plc::log_text(PLC_LOG_LEVEL_CRITICAL, text, plc::Terminator::kLeftOut);
  act(action);
}

// The watchdog thread: a cycle still running `so_far` after it woke.
void trip_long(std::int64_t so_far) {
  const std::int32_t action = own(g_action);
  char text[240];
  std::snprintf(text, sizeof text,
                "watchdog: the cycle of tick %u is still running after %lld ns (limit %lld ns x %lld = %lld "
                "ns), %llu overruns in a row before it; action %s",
                static_cast<unsigned>(plc::load(__tick)), static_cast<long long>(so_far),
                static_cast<long long>(own(g_time_ns)), static_cast<long long>(own(g_sensitivity)),
                static_cast<long long>(own(g_limit_ns)),
                static_cast<unsigned long long>(g_in_row.load(std::memory_order_relaxed)), action_name(action));
  plc::log_text(PLC_LOG_LEVEL_CRITICAL, text, plc::Terminator::kLeftOut);
  act(action);
}

struct InProgress {
  std::uint64_t number;
  std::int64_t woke_ns;  // 0: none
  std::int64_t now_ns;
};

// The cycle in progress and how long it has run, read as the file's
// opening says; woke_ns 0 when there is none (or it ended meanwhile).
InProgress read_in_progress() {
  const std::uint64_t number = g_cycle.load(std::memory_order_acquire);
  const std::int64_t woke = g_begin.load(std::memory_order_acquire);
  if (woke == 0) return {number, 0, 0};
  const std::int64_t now = plat::monotonic_ns();
  if (g_cycle.load(std::memory_order_acquire) != number || g_begin.load(std::memory_order_acquire) != woke) {
    return {number, 0, 0};
  }
  return {number, woke, now};
}

std::uint32_t watchdog_main(void*) {
  plat::name_current_thread("plc-watchdog");
  const std::int64_t limit = own(g_limit_ns);
  const std::int64_t interval_ms = std::clamp<std::int64_t>(limit / 2 / 1000000, 1, 100);
  std::int64_t timeout_ms = interval_ms;
  for (;;) {
    const std::uint32_t woke = plat::wait(g_wake, static_cast<std::uint32_t>(timeout_ms));
    if (woke != plat::kWaitTimeout) return 0;  // stopped (or the object gone)
    timeout_ms = interval_ms;
    const InProgress c = read_in_progress();
    if (c.woke_ns == 0) continue;
    const std::int64_t so_far = c.now_ns - c.woke_ns;
    if (so_far > own(g_time_ns) && so_far > own(g_longest_running)) {
      g_longest_running.store(so_far, std::memory_order_relaxed);
    }
    if (so_far > limit) {
      if (g_tripped_cycle.exchange(c.number) != c.number) trip_long(so_far);
    } else {
      // Wake at the cycle's deadline rather than up to an interval after it.
      const std::int64_t to_deadline_ms = (limit - so_far) / 1000000 + 1;
      timeout_ms = std::min(timeout_ms, to_deadline_ms);
    }
  }
}

}  // namespace

namespace plc {

bool watchdog_start() {
  const std::uint64_t time_ns = g_next.time_ns.load();
  const std::int64_t sensitivity = g_next.sensitivity.load();
  const bool on = time_ns != 0;
  g_time_ns.store(static_cast<std::int64_t>(time_ns));
  g_sensitivity.store(on ? sensitivity : 0);
  g_limit_ns.store(on ? static_cast<std::int64_t>(time_ns) * sensitivity : 0);
  g_action.store(g_next.action.load());
  g_cycle.store(0);
  g_begin.store(0);
  g_tripped_cycle.store(0);
  g_halted.store(false);
  g_overruns.store(0);
  g_in_row.store(0);
  g_longest_ended.store(0);
  g_longest_running.store(0);
  g_trips.store(0);
  g_state.store(on ? PLC_WATCHDOG_RUNNING : PLC_WATCHDOG_OFF);
  g_started.store(true);
  g_on.store(on);
  if (!on) return true;
  g_wake = plat::semaphore_create(0, 1);
  if (g_wake == nullptr) {
    print_message("startPLC CreateSemaphore watchdog error: %d\n", static_cast<int>(plat::last_error()));
    watchdog_stop();
    return false;
  }
  g_thread = plat::thread_create(watchdog_main, nullptr);
  if (g_thread == nullptr) {
    print_message("startPLC CreateThread watchdog error: %d\n", static_cast<int>(plat::last_error()));
    watchdog_stop();
    return false;
  }
  return true;
}

void watchdog_stop() {
  if (g_thread != nullptr) {
    plat::semaphore_release(g_wake);
    plat::wait(g_thread, plat::kInfinite);
    plat::close(g_thread);
    g_thread = nullptr;
  }
  if (g_wake != nullptr) plat::close(g_wake);
  g_wake = nullptr;
  g_on.store(false);
  g_started.store(false);
}

bool watchdog_on() { return g_on.load(std::memory_order_relaxed); }

std::int64_t watchdog_stop_bound_ns() {
  return std::max<std::int64_t>(2 * g_limit_ns.load(std::memory_order_relaxed), 1000000000);
}

void watchdog_cycle_begin(std::int64_t woke_ns) {
  if (!g_on.load(std::memory_order_relaxed)) return;
  g_cycle.store(own(g_cycle) + 1, std::memory_order_relaxed);
  // A clock reading of exactly 0 would read as "between cycles".
  g_begin.store(woke_ns != 0 ? woke_ns : 1, std::memory_order_release);
}

void watchdog_cycle_end(std::int64_t woke_ns, std::int64_t ended_ns) {
  // Read before this cycle's own trip: a trip here puts the outputs in
  // their safe state itself.
  const bool halted = g_halted.load(std::memory_order_acquire);
  if (!g_on.load(std::memory_order_relaxed)) {
    if (halted) cycle_hooks().safe_outputs();
    return;
  }
  g_begin.store(0, std::memory_order_release);
  const std::int64_t exec = ended_ns - woke_ns;
  if (exec > own(g_longest_ended)) g_longest_ended.store(exec, std::memory_order_relaxed);
  if (exec <= own(g_time_ns)) {
    if (own(g_in_row) != 0) g_in_row.store(0, std::memory_order_relaxed);
  } else {
    g_overruns.store(own(g_overruns) + 1, std::memory_order_relaxed);
    const std::uint64_t in_row = own(g_in_row) + 1;
    if (in_row < static_cast<std::uint64_t>(own(g_sensitivity))) {
      g_in_row.store(in_row, std::memory_order_relaxed);
    } else {
      // A run long enough trips, unless the watchdog thread already
      // tripped this very cycle (or a STOP trip halted the cycle); either
      // way the run starts again.
      g_in_row.store(0, std::memory_order_relaxed);
      if (!halted && g_tripped_cycle.exchange(own(g_cycle)) != own(g_cycle)) trip_in_row(in_row, exec);
    }
  }
  // Tripped while it ran: what it wrote since is undone again.
  if (halted) cycle_hooks().safe_outputs();
}

bool watchdog_halted() { return g_halted.load(std::memory_order_acquire); }

std::int64_t watchdog_cycle_in_progress() { return g_begin.load(std::memory_order_acquire); }

}  // namespace plc

extern "C" {

int32_t PLC_SetWatchdog(uint64_t time_ns, uint32_t sensitivity, int32_t action) {
  if (g_started.load()) return PLC_WATCHDOG_PLC_STARTED;
  if (time_ns != 0) {
    if (sensitivity == 0 || (action != PLC_WATCHDOG_LOG && action != PLC_WATCHDOG_STOP)) {
      return PLC_WATCHDOG_BAD_ARGUMENT;
    }
    if (time_ns > kLongestLimitNs / sensitivity) return PLC_WATCHDOG_BAD_ARGUMENT;
  }
  g_next.time_ns.store(time_ns);
  g_next.sensitivity.store(time_ns != 0 ? sensitivity : 1);
  g_next.action.store(time_ns != 0 ? action : PLC_WATCHDOG_LOG);
  return PLC_WATCHDOG_OK;
}

void PLC_GetWatchdogStats(PLC_WATCHDOG_STATS* stats) {
  if (stats == nullptr) return;
  PLC_WATCHDOG_STATS s{};
  s.time_ns = static_cast<uint64_t>(g_time_ns.load(std::memory_order_relaxed));
  s.sensitivity = static_cast<uint64_t>(g_sensitivity.load(std::memory_order_relaxed));
  s.overruns = g_overruns.load(std::memory_order_relaxed);
  s.overruns_in_row = g_in_row.load(std::memory_order_relaxed);
  s.trips = g_trips.load(std::memory_order_relaxed);
  s.exec_longest_ns = std::max(g_longest_ended.load(std::memory_order_relaxed),
                               g_longest_running.load(std::memory_order_relaxed));
  // A cycle still running counts with how long it has run so far.
  if (const InProgress c = read_in_progress(); c.woke_ns != 0) {
    s.exec_longest_ns = std::max(s.exec_longest_ns, c.now_ns - c.woke_ns);
  }
  s.state = g_state.load(std::memory_order_relaxed);
  s.action = g_action.load(std::memory_order_relaxed);
  *stats = s;
}

}  // extern "C"
