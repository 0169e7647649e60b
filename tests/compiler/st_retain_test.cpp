// A compiled program's retained variables, as a host runs the library:
// VAR RETAIN members and a VAR_GLOBAL RETAIN come back from the retain file
// after a restart; the others start again from their initial values.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "host/library_loader.h"
#include "st_keep_app.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <class T>
T relaxed(T& object) {
  // The cell is a plain field that the library's cycle thread may be writing, so the read goes
  // through atomic_ref. Relaxed order says nothing about other fields: use it to poll one value,
  // and compare several only after stop().
  return std::atomic_ref<T>(object).load(std::memory_order_relaxed);
}

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(CompiledRetain, RetainedVariablesSurviveARestart) {
  const std::string shipped = host::default_library_path();
  // With no separator in the path, find_last_of gives npos and npos + 1 wraps to 0, so the prefix
  // is empty and the bare file name is opened.
  const std::string path = shipped.substr(0, shipped.find_last_of("\\/") + 1) + PLC_ST_KEEP_LIBRARY;
  const fs::path home = fs::current_path();
  const fs::path dir = fs::temp_directory_path() /
                       ("plc_st_keep_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  fs::current_path(dir);  // the retain file is written in the working folder
  std::string error;
  auto lib = host::Library::open(path, &error);
  ASSERT_TRUE(lib) << error;
  auto start = lib->get<int32_t(int32_t, char**)>("startPLC");
  auto stop = lib->get<int32_t()>("stopPLC");
  auto* keep = lib->get<KEEP>("BOX__KEEP0");
  auto* total = lib->get<PLC_DINT_CELL>("STORE__TOTAL");
  ASSERT_TRUE(start && stop && keep && total);

  ASSERT_EQ(start(0, nullptr), 0);
  ASSERT_TRUE(wait_until([&] { return relaxed(keep->PLAIN.value) > 20; }));
  EXPECT_NE(stop(), 0);
  const std::uint32_t count = keep->COUNT.value;
  const std::int32_t total_at_stop = total->value;
  EXPECT_EQ(keep->RESTORED.value, 0u) << "no retain file: the defaults";
  // The total falls by 2 for each count: a stop at 21 leaves -42.
  EXPECT_EQ(total_at_stop, -2 * static_cast<std::int32_t>(count));
  ASSERT_TRUE(fs::exists("retain_buffer_file"));

  // The library stays loaded between the two runs, so keep and total still point at the same
  // cells.
  ASSERT_EQ(start(0, nullptr), 0);
  ASSERT_TRUE(wait_until([&] { return relaxed(keep->PLAIN.value) > 3; }));
  EXPECT_NE(stop(), 0);
  EXPECT_EQ(keep->RESTORED.value, count) << "the restart found the count saved at stop";
  EXPECT_EQ(keep->RESTORED_TOTAL.value, total_at_stop) << "and the retained global";
  // For example, 25 saved at stop and 4 cycles since give COUNT 29, and LEVEL is then 14.5.
  EXPECT_EQ(keep->COUNT.value, count + keep->PLAIN.value) << "PLAIN started again from 0";
  EXPECT_DOUBLE_EQ(keep->LEVEL.value, keep->COUNT.value / 2.0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(keep->LABEL.value.body), keep->LABEL.value.len), "past ten");
  EXPECT_EQ(keep->COUNT.flags & PLC_FLAG_RETAIN, PLC_FLAG_RETAIN);
  EXPECT_EQ(keep->PLAIN.flags & PLC_FLAG_RETAIN, 0);

  // The library goes first, and keep and total dangle from here. The working folder moves home
  // before the removal, because Windows will not delete a process's current folder.
  lib.reset();
  fs::current_path(home);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
