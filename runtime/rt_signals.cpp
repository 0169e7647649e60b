// RT-to-nRT signals: one counting semaphore of maximum 1 per heap record,
// for host threads to wake each other, and a processor yield for pollers.
// Nothing in the library itself creates, waits on or releases a signal.
#include "runtime/rt_signals.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "include/plcapp.h"
#include "runtime/report.h"

namespace {

plc::SignalAlloc allocator = std::malloc;

plat::Handle semaphore_of(void* signal) {
  return signal != nullptr ? static_cast<plc::RtSignal*>(signal)->semaphore : nullptr;
}

// Logs a failure text at the critical level, without its terminator.
void log_failure(const char* text) { plc::log_text(PLC_LOG_LEVEL_CRITICAL, text, plc::Terminator::kLeftOut); }

}  // namespace

namespace plc {

SignalAlloc& signal_allocator() { return allocator; }

}  // namespace plc

extern "C" {

void* create_RT_to_nRT_signal(char* name) {
  const char* shown = name != nullptr ? name : "";
  auto* signal = static_cast<plc::RtSignal*>(allocator(sizeof(plc::RtSignal)));
  if (signal == nullptr) {
    char text[256] = "Failed allocating memory for RT_to_nRT signal for ";
    std::strncat(text, shown, sizeof text - 1 - std::strlen(text));
    log_failure(text);
    return nullptr;
  }

  signal->semaphore = plat::semaphore_create(1, 1);  // signalled: the first wait passes
  if (signal->semaphore == nullptr) {
    const int code = static_cast<int>(plat::last_error());
    char text[256];
    std::snprintf(text, sizeof text - 1, "startPLC CreateSemaphore %s error: %d\n", shown, code);
    log_failure(text);
    std::free(signal);
    return nullptr;
  }
  return signal;
}

void delete_RT_to_nRT_signal(void* signal) {
  if (signal == nullptr) return;
  plat::close(semaphore_of(signal));
  std::free(signal);
}

int32_t wait_RT_to_nRT_signal(void* signal) {
  return static_cast<int32_t>(plat::wait(semaphore_of(signal), plat::kInfinite));
}

int32_t unblock_RT_to_nRT_signal(void* signal) { return plat::semaphore_release(semaphore_of(signal)); }

int32_t nRT_reschedule(void) { return plat::yield(); }

}  // extern "C"
