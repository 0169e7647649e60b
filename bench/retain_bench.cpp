// Cost of retained data: what a due save costs the cycle (the debugger's
// step copying 257 STRING values, 32.6 KB, into the image and handing it
// to the writer), the same step when no save is due, and one whole save
// written, flushed, synced and rotated on this machine's disk (a host's
// save through the exported calls, which writes the same way as the
// writer thread). Runs in a temporary directory of its own.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "library/cells.h"
#include "debugger/debugger.h"
#include "application/plcapp/plcapp_app.h"
#include "runtime/retain.h"

namespace {

constexpr int kValues = 257;
PLC_STRING_CELL strings[kValues];
PLC_DEBUG_VARIABLE rows[kValues];

struct RetainSession {
  RetainSession() {
    home = std::filesystem::current_path();
    dir = std::filesystem::temp_directory_path() /
          ("plc_retain_bench_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    for (int i = 0; i < kValues; ++i) {
      strings[i].value.len = 126;
      std::memset(strings[i].value.body, 'a' + i % 26, 126);
      rows[i] = {&strings[i], PLC_TYPE_STRING};
    }
    plc::set_retained_variables({rows, kValues});
    __init_debug();  // sizes the store and starts the writer
  }
  ~RetainSession() {
    PLC_shutdown = 0;
    plc::stop_cycle_saves();
    plc::reset_retain_store();
    plc::set_retained_variables({nullptr, 0});
    std::filesystem::current_path(home);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path home, dir;
};

// The debugger's step with a save due in every call (the shutdown flag
// forces it): the copy into the image and the hand-over. The writer
// thread writes the newest image meanwhile; the cycle never waits for it.
void BM_CycleStepWithSaveDue(benchmark::State& state) {
  RetainSession session;
  PLC_shutdown = 1;
  for (auto _ : state) __publish_debug();
  PLC_shutdown = 0;
  while (!plc::cycle_saves_written()) {
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kValues * 127);
}
BENCHMARK(BM_CycleStepWithSaveDue);

// The same step when no save is due: the timing check alone.
void BM_CycleStepNoSaveDue(benchmark::State& state) {
  RetainSession session;
  __publish_debug();  // the first call after load saves; the next second none does
  for (auto _ : state) __publish_debug();
}
BENCHMARK(BM_CycleStepNoSaveDue);

// One whole save of the 32.6 KB image to the disk: check of the primary,
// rotation, write, flush, file and directory syncs.
void BM_WholeSaveOnDisk(benchmark::State& state) {
  RetainSession session;
  plc::stop_cycle_saves();
  PLC_shutdown = 1;
  for (auto _ : state) {
    InValidateRetainBuffer();
    std::uint32_t offset = 0;
    for (int i = 0; i < kValues; ++i, offset += 127) Retain(offset, 127, &strings[i].value);
    ValidateRetainBuffer();
  }
  PLC_shutdown = 0;
}
BENCHMARK(BM_WholeSaveOnDisk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
