// The task watchdog end to end, as a host drives it: the test application
// plcapp_watchdog_test (fixtures/watchdog/watchdog_program.h) is loaded at run time
// and made to run chosen cycles long, or one for ever. Each test loads a
// copy of the library of its own, so it starts from the library's load
// state, and a cycle thread a test leaves stuck holds no other test up.
// Ticks and limits leave tens of milliseconds of margin either way, so a
// loaded machine (sanitizers, wine, two cores) cannot turn an ordinary
// cycle into an overrun or a long one into an ordinary one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/library_loader.h"
#include "host/plc_binding.h"
#include "tests/fixtures/watchdog/watchdog_program.h"

// An endless-loop test gives its cycle thread up on purpose, as stopPLC
// does: nobody joins it, and ThreadSanitizer must not call that a leak.
// Data races are still reported.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() { return "report_thread_leaks=0"; }

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint64_t kTickNs = 100000000;   // 100 ms
constexpr uint64_t kLimitNs = 40000000;   // an overrun: a cycle over 40 ms
constexpr int64_t kLongNs = 60000000;     // a long cycle: 60 ms, 20 ms below 40 ms x 2

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

template <class T>
T relaxed(T& object) {
  return std::atomic_ref<T>(object).load(std::memory_order_relaxed);
}
template <class T>
void set(T& object, T value) {
  std::atomic_ref<T>(object).store(value, std::memory_order_relaxed);
}

// Every copy loaded, kept to the end of the process (a test may leave its
// cycle thread running in one).
std::vector<host::PlcBinding*>* const g_loaded = new std::vector<host::PlcBinding*>;

// A copy of the test application, loaded under a name of its own. Never
// unloaded.
struct Plc {
  host::PlcBinding* binding = g_loaded->emplace_back(new host::PlcBinding);
  LOADER* program = nullptr;
  PLC_BOOL_CELL* out0 = nullptr;
  PLC_BOOL_CELL* in0 = nullptr;

  explicit Plc(const std::string& tag) {
    const std::string shipped = host::default_library_path();
    const fs::path dir = fs::path(shipped).parent_path();
    const fs::path copy = fs::temp_directory_path() /
                          ("plc_watchdog_" + tag + "_" + std::to_string(std::chrono::steady_clock::now()
                                                                            .time_since_epoch()
                                                                            .count()) +
                           fs::path(PLC_WATCHDOG_LIBRARY).extension().string());
    fs::copy_file(dir / PLC_WATCHDOG_LIBRARY, copy, fs::copy_options::overwrite_existing);
    std::string error;
    if (!binding->open(copy.string(), &error)) ADD_FAILURE() << error;
    program = binding->symbol_as<LOADER>("RES0__INSTANCE2");
    out0 = binding->symbol_as<PLC_BOOL_CELL>("CONFIG0__OUT0");
    in0 = binding->symbol_as<PLC_BOOL_CELL>("CONFIG0__IN0");
  }
  host::PlcBinding& operator*() { return *binding; }
  host::PlcBinding* operator->() { return binding; }

  PLC_WATCHDOG_STATS stats() {
    PLC_WATCHDOG_STATS s{};
    binding->PLC_GetWatchdogStats(&s);
    return s;
  }
  uint32_t cycles() { return relaxed(program->CYCLES); }

  // Every level-0 message since the load.
  std::vector<std::string> critical_log() {
    std::vector<std::string> texts;
    const uint32_t count = binding->GetLogCount(0);
    for (uint32_t i = 0; i < count; ++i) {
      char text[512];
      uint32_t tick = 0, sec = 0, nsec = 0;
      const uint32_t n = binding->GetLogMessage(0, i, text, sizeof text, &tick, &sec, &nsec);
      texts.emplace_back(text, std::min<uint32_t>(n, sizeof text));
    }
    return texts;
  }
  int count_log(const std::string& part) {
    int n = 0;
    for (const std::string& t : critical_log()) n += t.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
};

int32_t start(Plc& plc) {
  *plc->common_ticktime__ = kTickNs;
  char name[] = "watchdog_test";
  char* argv[] = {name, nullptr};
  return plc->startPLC(1, argv);
}

TEST(Watchdog, SettingsAreCheckedAndRefusedWhileStarted) {
  Plc plc("settings");
  ASSERT_NE(plc->PLC_SetWatchdog, nullptr);
  struct Case {
    uint64_t time_ns;
    uint32_t sensitivity;
    int32_t action;
    int32_t result;
  };
  const Case cases[] = {
      {0, 0, 99, PLC_WATCHDOG_OK},  // off: the rest is not looked at
      {kLimitNs, 1, PLC_WATCHDOG_LOG, PLC_WATCHDOG_OK},
      {kLimitNs, 3, PLC_WATCHDOG_STOP, PLC_WATCHDOG_OK},
      {kLimitNs, 0, PLC_WATCHDOG_LOG, PLC_WATCHDOG_BAD_ARGUMENT},
      {kLimitNs, 1, 2, PLC_WATCHDOG_BAD_ARGUMENT},
      {kLimitNs, 1, -1, PLC_WATCHDOG_BAD_ARGUMENT},
      {uint64_t{1} << 62, 1, PLC_WATCHDOG_LOG, PLC_WATCHDOG_OK},
      {uint64_t{1} << 62, 2, PLC_WATCHDOG_LOG, PLC_WATCHDOG_BAD_ARGUMENT},
      {UINT64_MAX, 1, PLC_WATCHDOG_LOG, PLC_WATCHDOG_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plc->PLC_SetWatchdog(c.time_ns, c.sensitivity, c.action), c.result)
        << c.time_ns << " x " << c.sensitivity << " action " << c.action;
  }
  // A refused call changed nothing: the last good one (3, STOP) is in force.
  ASSERT_EQ(plc->PLC_SetWatchdog(kLimitNs, 3, PLC_WATCHDOG_STOP), PLC_WATCHDOG_OK);
  ASSERT_EQ(plc->PLC_SetWatchdog(kLimitNs, 0, PLC_WATCHDOG_LOG), PLC_WATCHDOG_BAD_ARGUMENT);
  ASSERT_EQ(start(plc), 0);
  EXPECT_EQ(plc->PLC_SetWatchdog(0, 0, 0), PLC_WATCHDOG_PLC_STARTED);
  const PLC_WATCHDOG_STATS s = plc.stats();
  EXPECT_EQ(s.time_ns, kLimitNs);
  EXPECT_EQ(s.sensitivity, 3u);
  EXPECT_EQ(s.action, PLC_WATCHDOG_STOP);
  EXPECT_EQ(s.state, PLC_WATCHDOG_RUNNING);
  EXPECT_GT(plc->stopPLC(), 0);
  EXPECT_EQ(plc->PLC_SetWatchdog(0, 0, 0), PLC_WATCHDOG_OK);  // stopped again
}

// Runs of long cycles (bit i of the pattern: cycle i+1 runs 40 ms against
// a 20 ms limit), per sensitivity and action.
struct RunCase {
  const char* name;
  uint64_t time_ns;  // 0: off
  uint32_t sensitivity;
  int32_t action;
  uint32_t pattern;
  uint64_t overruns;
  uint64_t trips;
  int64_t state;
};

class WatchdogRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(WatchdogRuns, CountOverrunsAndTripAsTheirSensitivitySays) {
  const RunCase& c = GetParam();
  Plc plc(c.name);
  ASSERT_EQ(plc->PLC_SetWatchdog(c.time_ns, c.sensitivity, c.action), PLC_WATCHDOG_OK);
  set(plc.program->LONG_NS, kLongNs);
  set(plc.program->PATTERN, c.pattern);
  ASSERT_EQ(start(plc), 0);
  const uint32_t pattern_cycles = 32 - static_cast<uint32_t>(__builtin_clz(c.pattern));
  if (c.state == PLC_WATCHDOG_TRIPPED) {
    ASSERT_TRUE(wait_until([&] { return plc.stats().state == PLC_WATCHDOG_TRIPPED; }));
    // No further cycle starts (the tripped one may still be ending: a
    // sensitivity of 1 trips a long cycle while it runs), and the outputs
    // are in their safe state (the globals' initial values; INSTANCE0
    // keeps IN0 and OUT0 TRUE).
    std::this_thread::sleep_for(std::chrono::nanoseconds(kLongNs));
    const uint32_t at_trip = plc.cycles();
    const uint32_t tick_at_trip = plc->current_tick();
    std::this_thread::sleep_for(std::chrono::nanoseconds(4 * kTickNs));
    EXPECT_EQ(plc.cycles(), at_trip);
    EXPECT_EQ(plc->current_tick(), tick_at_trip);
    EXPECT_EQ(relaxed(plc.out0->value), 0);
    EXPECT_EQ(relaxed(plc.in0->value), 0);
    EXPECT_GT(plc->stopPLC(), 0);
    EXPECT_EQ(plc->current_tick(), tick_at_trip) << "a stop after a STOP trip runs no final cycle";
  } else {
    ASSERT_TRUE(wait_until([&] { return plc.cycles() >= pattern_cycles + 2; }));
    EXPECT_EQ(relaxed(plc.out0->value), 1);
    EXPECT_GT(plc->stopPLC(), 0);
  }
  const PLC_WATCHDOG_STATS s = plc.stats();
  EXPECT_EQ(s.overruns, c.overruns);
  EXPECT_EQ(s.trips, c.trips);
  EXPECT_EQ(s.state, c.state);
  EXPECT_EQ(s.overruns_in_row, 0u) << "the pattern ends with ordinary cycles, or the trip restarted the run";
  if (c.time_ns != 0) {
    EXPECT_GE(s.exec_longest_ns, kLongNs);
  } else {
    EXPECT_EQ(s.exec_longest_ns, 0);
  }
  EXPECT_EQ(plc.count_log("watchdog: the cycle of tick"), static_cast<int>(c.trips));
  if (c.trips > 0) {
    EXPECT_EQ(plc.count_log(c.action == PLC_WATCHDOG_STOP ? "; action stop" : "; action log"),
              static_cast<int>(c.trips));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WatchdogRuns,
    ::testing::Values(
        RunCase{"off", 0, 1, PLC_WATCHDOG_LOG, 0b11, 0, 0, PLC_WATCHDOG_OFF},
        RunCase{"s1_log_one", kLimitNs, 1, PLC_WATCHDOG_LOG, 0b1, 1, 1, PLC_WATCHDOG_RUNNING},
        RunCase{"s1_log_apart", kLimitNs, 1, PLC_WATCHDOG_LOG, 0b101, 2, 2, PLC_WATCHDOG_RUNNING},
        RunCase{"s2_log_apart", kLimitNs, 2, PLC_WATCHDOG_LOG, 0b101, 2, 0, PLC_WATCHDOG_RUNNING},
        RunCase{"s2_log_row", kLimitNs, 2, PLC_WATCHDOG_LOG, 0b11, 2, 1, PLC_WATCHDOG_RUNNING},
        RunCase{"s2_log_two_rows", kLimitNs, 2, PLC_WATCHDOG_LOG, 0b1111, 4, 2, PLC_WATCHDOG_RUNNING},
        RunCase{"s2_log_row_of_three", kLimitNs, 2, PLC_WATCHDOG_LOG, 0b111, 3, 1, PLC_WATCHDOG_RUNNING},
        RunCase{"s3_log_short_row", kLimitNs, 3, PLC_WATCHDOG_LOG, 0b11011, 4, 0, PLC_WATCHDOG_RUNNING},
        RunCase{"s3_log_row", kLimitNs, 3, PLC_WATCHDOG_LOG, 0b111, 3, 1, PLC_WATCHDOG_RUNNING},
        RunCase{"s1_stop", kLimitNs, 1, PLC_WATCHDOG_STOP, 0b1, 1, 1, PLC_WATCHDOG_TRIPPED},
        RunCase{"s2_stop", kLimitNs, 2, PLC_WATCHDOG_STOP, 0b1101, 3, 1, PLC_WATCHDOG_TRIPPED},
        RunCase{"s3_stop_short_row", kLimitNs, 3, PLC_WATCHDOG_STOP, 0b1011, 3, 0, PLC_WATCHDOG_RUNNING}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// One cycle longer than time x sensitivity trips while it still runs, once.
TEST(Watchdog, OneCycleBeyondTimeTimesSensitivityTripsWhileItRuns) {
  Plc plc("long");
  ASSERT_EQ(plc->PLC_SetWatchdog(kLimitNs, 3, PLC_WATCHDOG_LOG), PLC_WATCHDOG_OK);
  set(plc.program->LONG_NS, int64_t{400000000});  // 400 ms against 40 ms x 3
  set(plc.program->PATTERN, uint32_t{0b100});
  ASSERT_EQ(start(plc), 0);
  ASSERT_TRUE(wait_until([&] { return plc.stats().trips == 1; }));
  // Tripped during the cycle: the third cycle has not ended yet.
  EXPECT_LT(plc.cycles(), 3u);
  ASSERT_TRUE(wait_until([&] { return plc.cycles() >= 5; }));
  EXPECT_GT(plc->stopPLC(), 0);
  const PLC_WATCHDOG_STATS s = plc.stats();
  EXPECT_EQ(s.trips, 1u);
  EXPECT_EQ(s.overruns, 1u);
  EXPECT_EQ(s.state, PLC_WATCHDOG_RUNNING);
  EXPECT_GE(s.exec_longest_ns, 400000000);
  ASSERT_EQ(plc.count_log("is still running after"), 1);
  EXPECT_EQ(plc.count_log("(limit 40000000 ns x 3 = 120000000 ns), 0 overruns in a row before it; action log"), 1);
  EXPECT_EQ(plc.count_log("watchdog:"), 1) << "its end adds no second trip";
}

// An endless loop: caught while it spins, and the stop gives the thread up.
class WatchdogEndless : public ::testing::TestWithParam<int32_t> {};

TEST_P(WatchdogEndless, IsReportedAndTheStopGivesUpTheCycleThread) {
  const int32_t action = GetParam();
  Plc plc(action == PLC_WATCHDOG_STOP ? "endless_stop" : "endless_log");
  ASSERT_EQ(plc->PLC_SetWatchdog(kLimitNs, 2, action), PLC_WATCHDOG_OK);
  set(plc.program->SPIN, int32_t{0});
  ASSERT_EQ(start(plc), 0);
  ASSERT_TRUE(wait_until([&] { return plc.cycles() >= 3; }));
  ASSERT_EQ(relaxed(plc.out0->value), 1);
  set(plc.program->SPIN, int32_t{1});
  ASSERT_TRUE(wait_until([&] { return plc.stats().trips == 1; }));
  EXPECT_EQ(relaxed(plc.program->SPINNING), 1u);
  const PLC_WATCHDOG_STATS tripped = plc.stats();
  EXPECT_EQ(tripped.state, action == PLC_WATCHDOG_STOP ? PLC_WATCHDOG_TRIPPED : PLC_WATCHDOG_RUNNING);
  // The outputs: safe while the program still spins, for STOP only.
  EXPECT_EQ(relaxed(plc.out0->value), action == PLC_WATCHDOG_STOP ? 0 : 1);
  EXPECT_EQ(plc.count_log("is still running after"), 1);
  // The longest execution grows with the stuck cycle; no second trip.
  std::this_thread::sleep_for(200ms);
  const PLC_WATCHDOG_STATS later = plc.stats();
  EXPECT_GT(later.exec_longest_ns, tripped.exec_longest_ns);
  EXPECT_GE(later.exec_longest_ns, 200000000);
  EXPECT_EQ(later.trips, 1u);

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(plc->stopPLC(), PLC_STOP_CYCLE_STUCK);
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, 900ms) << "the bound is at least one second";
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(plc.count_log("stopPLC: the cycle thread is stuck in the cycle of tick"), 1);
  EXPECT_EQ(relaxed(plc.program->SPINNING), 1u) << "the stop does not touch the spinning cycle";
  // Nothing may start again in this process (this copy of the library).
  char name[] = "again";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(plc->startPLC(1, argv), 1);

  // Let the loop go, so the thread ends before the process does.
  set(plc.program->SPIN, int32_t{0});
  EXPECT_TRUE(wait_until([&] { return relaxed(plc.program->SPINNING) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Actions, WatchdogEndless, ::testing::Values(PLC_WATCHDOG_LOG, PLC_WATCHDOG_STOP),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return std::string(info.param == PLC_WATCHDOG_STOP ? "stop" : "log");
                         });

// Without the watchdog nothing watches: figures stay zero, state off.
TEST(Watchdog, OffByDefault) {
  Plc plc("default");
  set(plc.program->LONG_NS, kLongNs);
  set(plc.program->PATTERN, uint32_t{0b1});
  ASSERT_EQ(start(plc), 0);
  ASSERT_TRUE(wait_until([&] { return plc.cycles() >= 3; }));
  const PLC_WATCHDOG_STATS s = plc.stats();
  EXPECT_EQ(s.state, PLC_WATCHDOG_OFF);
  EXPECT_EQ(s.time_ns, 0u);
  EXPECT_EQ(s.overruns, 0u);
  EXPECT_GT(plc->stopPLC(), 0);
}

}  // namespace
