// Cost of the debugger's step on the cycle thread: __publish_debug with
// 0, 96 and 1024 traced entries, with 256 forces, and a whole cycle body
// (config_run__ and the debugger's step). Each iteration also gives the
// buffer back and takes the hand-over, as the host would between cycles;
// BM_HostSideOnly measures that part alone.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "application/plcapp/plcapp_app.h"
#include "application/plcapp/plcapp_app.h"
#include "platform/platform.h"

namespace {

// The semaphores startPLC would create, debugging enabled, the lists empty.
struct DebugSession {
  DebugSession() {
    debug_sem = plat::semaphore_create(1, 1);
    debug_wait_sem = plat::semaphore_create(0, 1);
    __DEBUG = 1;
    config_init__();
    ResetDebugVariables();
  }
  ~DebugSession() {
    ResetDebugVariables();
    plat::close(debug_sem);
    plat::close(debug_wait_sem);
    __DEBUG = 0;
  }
};

void host_takes_buffer() {
  plat::wait(debug_wait_sem, 0);
  FreeDebugData();
}

// Traced entries: state.range(0); forces: state.range(1) (BOOL value cells
// and bound cells, half each).
void BM_PublishDebug(benchmark::State& state) {
  DebugSession session;
  const auto traced = static_cast<int>(state.range(0));
  const auto forces = static_cast<int>(state.range(1));
  IEC_BOOL one = 1;
  for (int i = 0; i < forces; ++i) {
    const int32_t index = i % 2 == 0 ? PLC_DEBUG_RES0_INSTANCE0_BIT0 + (i / 2) % 17  // BITs
                                      : PLC_DEBUG_RES0_INSTANCE0_IN0 + (i / 2) % 32;  // bound cells
    RegisterDebugVariable(index, &one);
  }
  for (int i = 0; i < traced - forces; ++i) RegisterDebugVariable(i % PLC_DEBUG_INDEX_COUNT, nullptr);
  for (auto _ : state) {
    __publish_debug();
    host_takes_buffer();
  }
  uint32_t tick = 0, size = 0;
  void* buffer = nullptr;
  __publish_debug();
  GetDebugData(&tick, &size, &buffer);
  state.counters["trace_bytes"] = size;
}
BENCHMARK(BM_PublishDebug)
    ->ArgNames({"traced", "forces"})
    ->Args({0, 0})
    ->Args({PLC_DEBUG_INDEX_COUNT, 0})
    ->Args({PLC_TRACE_LIST_LENGTH, 0})
    ->Args({PLC_FORCE_LIST_LENGTH, PLC_FORCE_LIST_LENGTH})
    ->Args({PLC_TRACE_LIST_LENGTH, PLC_FORCE_LIST_LENGTH});

void BM_HostSideOnly(benchmark::State& state) {
  DebugSession session;
  for (auto _ : state) host_takes_buffer();
}
BENCHMARK(BM_HostSideOnly);

// One cycle body: the programs, then the debugger tracing all 96 variables
// with the host's typical force of BIT5.
void BM_CycleBody(benchmark::State& state) {
  DebugSession session;
  IEC_BOOL one = 1;
  RegisterDebugVariable(PLC_DEBUG_RES0_INSTANCE0_BIT5, &one);
  for (int i = 0; i < PLC_DEBUG_INDEX_COUNT; ++i) RegisterDebugVariable(i, nullptr);
  uint32_t tick = 0;
  for (auto _ : state) {
    config_run__(++tick);
    __publish_debug();
    host_takes_buffer();
  }
}
BENCHMARK(BM_CycleBody);

}  // namespace

BENCHMARK_MAIN();
