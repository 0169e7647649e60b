// The compiled machine (tests/compiler/st/machine.st) run by its library's
// own cycle thread on the real clock: its TON of 100 ms at the 10 ms tick
// fires on the eleventh cycle (the tenth after the one that started it).
// Bounds are loose for a loaded machine: a cycle late by half a tick or
// more may round to the next tick, and ticks lost under load count as time
// but not as cycles.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "host/library_loader.h"
#include "include/plcapp.h"
#include "st_machine_app.h"

namespace {

using namespace std::chrono_literals;

template <class T>
T relaxed(T& object) {
  return std::atomic_ref<T>(object).load(std::memory_order_relaxed);
}

TEST(CompiledBlocksRealClock, ATonOf100msAtA10msTickFiresOnTheEleventhCycle) {
  // The machine retains variables: its retain file goes to a folder of this
  // test's own, never into one other tests read.
  namespace fs = std::filesystem;
  const fs::path home = fs::current_path();
  const fs::path dir = fs::temp_directory_path() /
                       ("plc_st_clock_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  fs::current_path(dir);
  struct Back {
    fs::path home, dir;
    ~Back() {
      fs::current_path(home);
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } back{home, dir};
  const std::string shipped = host::default_library_path();
  const std::string path = shipped.substr(0, shipped.find_last_of("\\/") + 1) + PLC_ST_MACHINE_LIBRARY;
  std::string error;
  auto lib = host::Library::open(path, &error);
  ASSERT_TRUE(lib) << error;
  auto start = lib->get<int32_t(int32_t, char**)>("startPLC");
  auto stop = lib->get<int32_t()>("stopPLC");
  auto stats = lib->get<void(PLC_CYCLE_STATS*)>("PLC_GetCycleStats");
  auto* timers = lib->get<TIMERS>("LINE__TIMERS0");
  ASSERT_TRUE(start && stop && stats && timers);

  ASSERT_EQ(start(0, nullptr), 0);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (relaxed(timers->FIRED.value) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  PLC_CYCLE_STATS figures{};
  stats(&figures);
  EXPECT_NE(stop(), 0);
  const std::int32_t fired = timers->FIRED.value;
  ASSERT_NE(fired, 0) << "the TON never fired in 5 s";
  EXPECT_LE(fired, 12) << "at most one tick late";
  EXPECT_GE(fired + static_cast<std::int64_t>(figures.lost_ticks), 10) << "at most one tick early";
  EXPECT_EQ(timers->ONDELAY.ET.value, 100 * 1000000LL) << "ET stops at PT";
}

}  // namespace
