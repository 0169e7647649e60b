// Host synchronisation: the debug section and debugging switch, the debug
// hand-over, the Python lock and wake-up, and 32/64-bit compare-exchange.
//
// Each operation is a thin wrapper around one platform object and returns
// the platform's own result. The cycle thread only ever tries or releases;
// every unlimited wait here runs on a host thread.
#include <atomic>

#include "include/plcapp.h"
#include "platform/platform.h"
#include "runtime/plc_runtime.h"
#include "common/relaxed.h"

using plc::load;
using plc::store;

namespace {

// __tick at the most recent hand-over; a pending hand-over reports the newest.
uint32_t debug_tick;

bool acquired(std::uint32_t wait_result) { return wait_result == plat::kWaitObject0; }

// Set by the stop under the debug section; read by suspendDebug once it has
// the section, so the section's own hand-over orders the two.
std::atomic<bool> debug_section_closed{false};

// A release that fails for any reason but a count already at its maximum
// (a section already free, a wake-up already pending: nothing is lost)
// leaves a lock held by nobody or a waiter asleep, so it is tried once
// more; a failure is logged at level 0 with its code.
std::int32_t release(PLC_HANDLE sem, const char* what) {
  std::int32_t released = plat::semaphore_release(sem);
  if (released != 0) return released;
  std::uint32_t code = plat::last_error();
  if (code == plat::kErrorTooManyPosts) return 0;
  released = plat::semaphore_release(sem);
  if (released == 0) code = plat::last_error();
  if (released == 0 && code == plat::kErrorTooManyPosts) return 0;
  plc::log_failure(what, code);
  return released;
}

// A try-wait that fails (rather than finding the object taken) is logged.
bool try_take(PLC_HANDLE sem, const char* what) {
  const std::uint32_t result = plat::wait(sem, 0);
  if (result == plat::kWaitObject0) return true;
  if (result != plat::kWaitTimeout) plc::log_failure(what, plat::last_error());
  return false;
}

}  // namespace

namespace plc {
void close_debug_section() { debug_section_closed.store(true, std::memory_order_relaxed); }
void open_debug_section() { debug_section_closed.store(false, std::memory_order_relaxed); }
}  // namespace plc

extern "C" {

uint8_t __DEBUG;

int32_t TryEnterDebugSection(void) {
  if (!try_take(load(debug_sem), "TryEnterDebugSection wait")) return 0;
  if (load(__DEBUG) != 0) return 1;
  release(load(debug_sem), "TryEnterDebugSection release");
  return 0;
}

int32_t LeaveDebugSection(void) { return release(load(debug_sem), "LeaveDebugSection"); }

// 1 when the wait failed: the caller does not hold the section, and the
// switch is left as it was.
int32_t suspendDebug(int32_t disable) {
  // One reading of the handle for the wait and the hand-on: where handle
  // values are reused at once (Windows), a second reading after a stop and
  // a start could name the next run's section.
  const PLC_HANDLE section = load(debug_sem);
  if (!acquired(plat::wait(section, plat::kInfinite))) return 1;
  if (debug_section_closed.load(std::memory_order_relaxed)) {
    release(section, "suspendDebug release");  // to the next waiter
    return 1;
  }
  store(__DEBUG, uint8_t{disable == 0 ? uint8_t{1} : uint8_t{0}});
  if (disable != 0) release(load(debug_sem), "suspendDebug release");
  return 0;
}

int32_t resumeDebug(void) {
  store(__DEBUG, uint8_t{1});
  return release(load(debug_sem), "resumeDebug");
}

int32_t InitiateDebugTransfer(void) {
  store(debug_tick, load(__tick));
  return release(load(debug_wait_sem), "InitiateDebugTransfer");
}

int32_t WaitDebugData(uint32_t* tick) {
  const bool received = acquired(plat::wait(load(debug_wait_sem), plat::kInfinite));
  if (tick != nullptr) *tick = load(debug_tick);
  return received ? 0 : 1;
}

int32_t TryLockPython(void) { return try_take(load(python_sem), "TryLockPython") ? 1 : 0; }

int32_t LockPython(void) {
  return static_cast<int32_t>(plat::wait(load(python_sem), plat::kInfinite));
}

int32_t UnLockPython(void) { return release(load(python_sem), "UnLockPython"); }

int32_t WaitPythonCommands(void) {
  return static_cast<int32_t>(plat::wait(load(python_wait_sem), plat::kInfinite));
}

int32_t UnBlockPythonCommands(void) { return release(load(python_wait_sem), "UnBlockPythonCommands"); }

int32_t AtomicCompareExchange(int32_t* target, int32_t compared, int32_t exchange) {
  return plat::compare_exchange32(target, exchange, compared);  // the kernel's order
}

// One interlocked instruction, not a lock: a log writer on the cycle
// thread must never wait for a host writer that the scheduler stopped
// half-way. Atomic64CS is still prepared at load and deleted at unload for
// hosts that use it, but nothing here takes it. The target is read and
// written whole (it must be 8-byte aligned), so lock-free readers never see
// half an update.
int64_t AtomicCompareExchange64(int64_t* target, int64_t compared, int64_t exchange) {
  return plat::compare_exchange64(target, exchange, compared);  // the kernel's order
}

}  // extern "C"
