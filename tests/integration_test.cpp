// Drives the built library as a host does: loads it at run time through
// the hosts' one binding (every symbol found by its plain name and typed
// from the public header), starts it, watches the globals and stops it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/plc_binding.h"
#ifdef PLC_TEST_APP_HEADER
#include PLC_TEST_APP_HEADER
#else
#include "application/plcapp/plcapp_app.h"
#endif

namespace {

using namespace std::chrono_literals;

// The shipped library, or (PLC_TEST_LIBRARY, a file name beside it) the same
// application built another way: the compiled one runs these tests too.
std::string library_path() {
  const std::string shipped = host::default_library_path();
#ifdef PLC_TEST_LIBRARY
  return shipped.substr(0, shipped.find_last_of("\\/") + 1) + PLC_TEST_LIBRARY;
#else
  return shipped;
#endif
}

class LoadedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(plc_.open(library_path(), &error)) << error;
    for (host::SymbolGroup group : {host::SymbolGroup::required, host::SymbolGroup::debugger,
                                    host::SymbolGroup::log_reading}) {
      ASSERT_EQ(plc_.missing(group), "");
    }
  }
  host::PlcBinding plc_;
};

TEST_F(LoadedLibrary, RunsTheApplicationAndStops) {
  auto start = plc_.startPLC;
  auto stop = plc_.stopPLC;
  auto* tick = plc_.__tick;
  auto* ticktime = plc_.common_ticktime__;

#define PLC_GLOBAL_NAME(name, type) #name,
  const char* const names[] = {PLC_CONFIG0_GLOBALS(PLC_GLOBAL_NAME)};
#undef PLC_GLOBAL_NAME
  static_assert(std::size(names) == 31, "CONFIG0 has 31 globals");
  PLC_BOOL_CELL* globals[31];
  for (int i = 0; i < 31; ++i) {
    globals[i] = plc_.symbol_as<PLC_BOOL_CELL>("CONFIG0__" + std::string(names[i]));
    ASSERT_NE(globals[i], nullptr);
  }

  *ticktime = 2000000;  // 2 ms
  const uint32_t first = std::atomic_ref<uint32_t>(*tick).load();
  ASSERT_EQ(start(0, nullptr), 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::atomic_ref<uint32_t>(*tick).load() - first < 5 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(std::atomic_ref<uint32_t>(*tick).load() - first, 5u) << "cycles ran";
  for (int i = 0; i < 31; ++i) {
    const bool expect_true = i == 0 || i == 1 || i == 16 || i == 17;
    EXPECT_EQ(std::atomic_ref<IEC_BOOL>(globals[i]->value).load(), expect_true ? 1 : 0) << names[i];
  }
  EXPECT_NE(stop(), 0);
  *ticktime = 20000000;
}

// The host's typical debugging exchange, every function found by its name
// and called with its exported signature.
TEST_F(LoadedLibrary, DebuggingExchangeThroughExportedNames) {
  auto start = plc_.startPLC;
  auto stop = plc_.stopPLC;
  auto suspend = plc_.suspendDebug;
  auto resume = plc_.resumeDebug;
  auto reset = plc_.ResetDebugVariables;
  auto reg = plc_.RegisterDebugVariable;
  auto get = plc_.GetDebugData;
  auto release = plc_.FreeDebugData;
  auto* ticktime = plc_.common_ticktime__;

  *ticktime = 2000000;
  ASSERT_EQ(start(0, nullptr), 0);
  EXPECT_EQ(suspend(0), 0);
  reset();
  IEC_BOOL one = 1;
  EXPECT_EQ(reg(36, &one), 0);     // force INSTANCE0's BIT5
  EXPECT_EQ(reg(21, nullptr), 0);  // trace OUT5
  EXPECT_NE(resume(), 0);
  // The cycle the registration landed in may have run its programs before
  // it; a buffer of a later cycle shows the force followed through.
  const uint32_t registered_in = plc_.current_tick();

  int32_t result = -1;
  uint32_t tick = 0;
  std::vector<uint8_t> bytes;
  std::thread client([&] {
    for (int fetched = 0; fetched < 3; ++fetched) {
      uint32_t size = 0;
      void* buffer = nullptr;
      result = get(&tick, &size, &buffer);
      if (result != 0) return;
      bytes.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
      release();
      if (static_cast<int32_t>(tick - registered_in) > 0) return;
    }
  });
  client.join();
  EXPECT_EQ(result, 0);
  EXPECT_GT(static_cast<int32_t>(tick - registered_in), 0) << "a buffer of a later cycle came";
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 1})) << "BIT5, then OUT5";
  EXPECT_NE(stop(), 0);
  *ticktime = 20000000;
  EXPECT_FALSE(std::ifstream("retain_buffer_file").good()) << "nothing retained, no file";
}

// A host reads and resets the cycle statistics and asks for a real-time
// cycle thread through the exported names, as plcctl and plc-timing do.
TEST_F(LoadedLibrary, CycleStatisticsAndPriorityThroughTheExports) {
  auto start = plc_.startPLC;
  auto stop = plc_.stopPLC;
  auto* ticktime = plc_.common_ticktime__;
  auto get_stats = plc_.PLC_GetCycleStats;
  auto reset_stats = plc_.PLC_ResetCycleStats;
  auto set_priority = plc_.PLC_SetRealTimePriority;
  ASSERT_TRUE(get_stats && reset_stats && set_priority);

  EXPECT_EQ(set_priority(100), 1) << "out of range";
  EXPECT_EQ(set_priority(0), 0);
  *ticktime = 1000000;  // 1 ms
  ASSERT_EQ(start(0, nullptr), 0);
  PLC_CYCLE_STATS s{};
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (s.cycles < 50 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
    get_stats(&s);
  }
  EXPECT_GE(s.cycles, 50u) << "cycles are measured";
  // The cycle goes on meanwhile: a slow machine (an emulator) may finish a
  // cycle or two between the reset and the read, never the 50 before it.
  const auto reset_at = std::chrono::steady_clock::now();
  reset_stats();
  get_stats(&s);
  const auto since_reset_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - reset_at).count();
  EXPECT_LE(s.cycles, static_cast<std::uint64_t>(since_reset_ms) + 2) << "a reset drops the earlier cycles at once";
  EXPECT_NE(stop(), 0);
  get_stats(&s);
  std::uint64_t in_histogram = 0;
  for (std::uint64_t b : s.latency_histogram) in_histogram += b;
  EXPECT_EQ(in_histogram, s.cycles) << "figures survive the stop, histogram complete";
  EXPECT_LE(s.latency_min_ns, s.latency_max_ns);
  *ticktime = 20000000;
}

TEST_F(LoadedLibrary, InternalNamesAreNotExported) {
  for (const char* name : {"velkor_dll_init", "velkor_dll_destroy", "ADD__UINT__UINT",
                           "EQ__BOOL__UINT", "AND__BOOL__BOOL", "init_level"}) {
    EXPECT_EQ(plc_.symbol(name), nullptr) << name;
  }
}

}  // namespace
