// Host synchronisation: the debug section and debugging switch, the debug
// hand-over, the Python lock and wake-up, and 32/64-bit compare-exchange.
//
// Each operation is a thin wrapper around one platform object and returns
// the platform's own result. The cycle thread only ever tries or releases;
// every unlimited wait here runs on a host thread.
#include <atomic>

#include "include/plcapp.h"
#include "platform/platform.h"
#include "runtime/relaxed.h"

using plc::load;
using plc::store;

namespace {

// __tick at the most recent hand-over; a pending hand-over reports the newest.
uint32_t debug_tick;

bool acquired(std::uint32_t wait_result) { return wait_result == plat::kWaitObject0; }

}  // namespace

extern "C" {

uint8_t __DEBUG;

int32_t TryEnterDebugSection(void) {
  if (!acquired(plat::wait(load(debug_sem), 0))) return 0;
  if (load(__DEBUG) != 0) return 1;
  plat::semaphore_release(load(debug_sem));
  return 0;
}

int32_t LeaveDebugSection(void) { return plat::semaphore_release(load(debug_sem)); }

int32_t suspendDebug(int32_t disable) {
  plat::wait(load(debug_sem), plat::kInfinite);
  store(__DEBUG, uint8_t{disable == 0 ? uint8_t{1} : uint8_t{0}});
  if (disable != 0) plat::semaphore_release(load(debug_sem));
  return 0;
}

int32_t resumeDebug(void) {
  store(__DEBUG, uint8_t{1});
  return plat::semaphore_release(load(debug_sem));
}

int32_t InitiateDebugTransfer(void) {
  store(debug_tick, load(__tick));
  return plat::semaphore_release(load(debug_wait_sem));
}

int32_t WaitDebugData(uint32_t* tick) {
  const bool received = acquired(plat::wait(load(debug_wait_sem), plat::kInfinite));
  if (tick != nullptr) *tick = load(debug_tick);
  return received ? 0 : 1;
}

int32_t TryLockPython(void) { return acquired(plat::wait(load(python_sem), 0)) ? 1 : 0; }

int32_t LockPython(void) {
  return static_cast<int32_t>(plat::wait(load(python_sem), plat::kInfinite));
}

int32_t UnLockPython(void) { return plat::semaphore_release(load(python_sem)); }

int32_t WaitPythonCommands(void) {
  return static_cast<int32_t>(plat::wait(load(python_wait_sem), plat::kInfinite));
}

int32_t UnBlockPythonCommands(void) { return plat::semaphore_release(load(python_wait_sem)); }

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
