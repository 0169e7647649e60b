// The shipped library against the same application compiled by plcc from
// its Structured Text (application/plcapp_st/plcapp.st), side by side in
// one process: both loaded as a host loads them, both started, and then
// driven in lock step. Each cycle both get the same forces through their
// debuggers (drawn from a seeded generator: any of the 96 rows, values 0, 1
// or 2), run one cycle, and hand over the trace of all 96 rows; every
// traced byte, the tick and TASK0 must agree. Now and then both are stopped
// and started again. The cycles run on the test's thread (PLC_timer_notify)
// with the tick set to an hour, so the cycle threads wait throughout and
// the run is the same on every machine.
//
// PLC_DIFF_SEED and PLC_DIFF_CYCLES override the seed and the cycle count.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/plc_binding.h"
#include "application/plcapp/plcapp_app.h"

namespace {

constexpr int kRows = PLC_DEBUG_INDEX_COUNT;

#define PLC_ROW_NAME_GLOBAL(name, type) "CONFIG0." #name,
#define PLC_ROW_NAME_MEMBER(instance, name, type) "RES0." #instance "." #name,
const char* const kRowNames[] = {
    PLC_DEBUG_VARIABLES(PLC_ROW_NAME_GLOBAL, PLC_ROW_NAME_MEMBER, PLC_ROW_NAME_MEMBER)};
#undef PLC_ROW_NAME_GLOBAL
#undef PLC_ROW_NAME_MEMBER
static_assert(std::size(kRowNames) == kRows);

std::uint64_t environment_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

std::string beside_shipped(const char* file) {
  const std::string shipped = host::default_library_path();
  return shipped.substr(0, shipped.find_last_of("\\/") + 1) + file;
}

// Which rows are forced, and to what.
struct ForcePlan {
  std::array<bool, kRows> forced{};
  std::array<IEC_BOOL, kRows> value{};
};

// One loaded library and what the test reads of it.
class Side {
 public:
  bool open(const std::string& path, std::string* error) {
    if (!plc_.open(path, error)) return false;
    notify_ = reinterpret_cast<void (*)()>(plc_.symbol("PLC_timer_notify"));
    task0_ = plc_.symbol_as<IEC_BOOL>("TASK0");
    if (notify_ == nullptr || task0_ == nullptr || !plc_.has(host::SymbolGroup::debugger)) {
      *error = path + ": PLC_timer_notify, TASK0 or a debugger call is missing";
      return false;
    }
    return true;
  }
  bool start() {
    *plc_.common_ticktime__ = 3600ull * 1000 * 1000 * 1000;  // an hour: no timer expiry during the run
    first_tick_ = plc_.current_tick();
    return plc_.startPLC(0, nullptr) == 0;
  }
  bool stop() { return plc_.stopPLC() != 0; }

  // Every row traced in index order, the plan's rows forced; the values
  // live here, so the debugger may read them whenever it likes.
  void apply(const ForcePlan& plan) {
    plan_ = plan;
    ASSERT_EQ(plc_.suspendDebug(0), 0);
    plc_.ResetDebugVariables();
    for (int i = 0; i < kRows; ++i) {
      ASSERT_EQ(plc_.RegisterDebugVariable(i, plan_.forced[i] ? &plan_.value[i] : nullptr), 0) << i;
    }
    ASSERT_NE(plc_.resumeDebug(), 0);  // a release: non-zero is success
  }

  // One cycle and its trace.
  struct Cycle {
    std::uint32_t tick;  // since the start of the test
    std::vector<std::uint8_t> trace;
    IEC_BOOL task0;
  };
  Cycle cycle() {
    notify_();
    Cycle c{};
    std::uint32_t tick = 0, size = 0;
    void* buffer = nullptr;
    EXPECT_EQ(plc_.GetDebugData(&tick, &size, &buffer), 0);
    c.tick = tick - first_tick_;
    if (buffer != nullptr) c.trace.assign(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + size);
    plc_.FreeDebugData();
    c.task0 = *task0_;
    return c;
  }

 private:
  host::PlcBinding plc_;
  void (*notify_)() = nullptr;
  IEC_BOOL* task0_ = nullptr;
  ForcePlan plan_;
  std::uint32_t first_tick_ = 0;
};

class SideBySide : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(shipped_.open(beside_shipped(PLC_SHIPPED_LIBRARY), &error)) << error;
    ASSERT_TRUE(compiled_.open(beside_shipped(PLC_COMPILED_LIBRARY), &error)) << error;
    ASSERT_TRUE(shipped_.start());
    ASSERT_TRUE(compiled_.start());
    started_ = true;
  }
  void TearDown() override {
    if (!started_) return;
    EXPECT_TRUE(shipped_.stop());
    EXPECT_TRUE(compiled_.stop());
  }

  // The first difference between the two cycles, "" when none.
  static std::string difference(const Side::Cycle& a, const Side::Cycle& b) {
    if (a.tick != b.tick) return "tick " + std::to_string(a.tick) + " against " + std::to_string(b.tick);
    if (a.task0 != b.task0) return "TASK0";
    if (a.trace.size() != b.trace.size() || a.trace.size() != static_cast<std::size_t>(kRows)) {
      return "trace sizes " + std::to_string(a.trace.size()) + " and " + std::to_string(b.trace.size());
    }
    for (int i = 0; i < kRows; ++i) {
      if (a.trace[i] != b.trace[i]) {
        return std::string(kRowNames[i]) + " (" + std::to_string(i) + ") is " + std::to_string(a.trace[i]) +
               " in the shipped library and " + std::to_string(b.trace[i]) + " in the compiled one";
      }
    }
    return "";
  }

  Side shipped_, compiled_;
  bool started_ = false;
};

TEST_F(SideBySide, EveryTracedValueAgreesUnderRandomForces) {
  const std::uint64_t seed = environment_number("PLC_DIFF_SEED", 20261222);
  const std::uint64_t cycles = environment_number("PLC_DIFF_CYCLES", 20000);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(random) < p; };

  ForcePlan plan;
  shipped_.apply(plan);
  compiled_.apply(plan);
  // How often each output was seen TRUE and FALSE: the forces must have
  // driven the programs through their cases, or agreeing proves little.
  std::array<int, kRows> seen_true{}, seen_false{};
  int restarts = 0;
  for (std::uint64_t n = 1; n <= cycles; ++n) {
    if (chance(1.0 / 1500)) {
      ASSERT_TRUE(shipped_.stop());
      ASSERT_TRUE(compiled_.stop());
      ASSERT_TRUE(shipped_.start());
      ASSERT_TRUE(compiled_.start());
      ++restarts;
      plan = ForcePlan{};  // the stop undid every force; force anew
      shipped_.apply(plan);
      compiled_.apply(plan);
    }
    if (chance(0.2)) {
      // A new set of forces: each row with a small chance, a value of 0, 1 or 2.
      const double density = std::uniform_real_distribution<double>(0.0, 0.3)(random);
      for (int i = 0; i < kRows; ++i) {
        plan.forced[i] = chance(density);
        plan.value[i] = static_cast<IEC_BOOL>(std::uniform_int_distribution<int>(0, 2)(random));
      }
      shipped_.apply(plan);
      compiled_.apply(plan);
    }
    const Side::Cycle a = shipped_.cycle();
    const Side::Cycle b = compiled_.cycle();
    const std::string diff = difference(a, b);
    ASSERT_EQ(diff, "") << "cycle " << n;
    for (int i = 0; i < kRows; ++i) (a.trace[i] != 0 ? seen_true : seen_false)[i]++;
  }
  for (int k = 0; k < 15; ++k) {
    const int row = PLC_DEBUG_CONFIG0_OUT0 + k;
    EXPECT_GT(seen_true[row], 0) << kRowNames[row];
    EXPECT_GT(seen_false[row], 0) << kRowNames[row];
  }
  RecordProperty("restarts", restarts);
}

// The comparison finds a difference where there is one: the same cycle with
// one force given to the compiled library only.
TEST_F(SideBySide, AForceOnOneSideOnlyIsFound) {
  ForcePlan plan;
  shipped_.apply(plan);
  plan.forced[PLC_DEBUG_RES0_INSTANCE0_BIT5] = true;
  plan.value[PLC_DEBUG_RES0_INSTANCE0_BIT5] = 1;
  compiled_.apply(plan);
  const Side::Cycle a = shipped_.cycle();
  const Side::Cycle b = compiled_.cycle();
  EXPECT_EQ(difference(a, b),
            "CONFIG0.IN5 (5) is 0 in the shipped library and 1 in the compiled one");
}

}  // namespace
