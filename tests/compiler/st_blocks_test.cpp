// The standard function blocks in compiled Structured Text
// (tests/compiler/st/machine.st): stepped with a fake PLC clock, 10 ms a
// cycle, the timers' ET and Q are exact at chosen cycles and the counters,
// edges and bistables hold their values; the instances' members are debug
// rows with full names, and a VAR RETAIN instance's are retained rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "library/standard_blocks.h"
#include "runtime/application.h"
#include "st_machine_app.h"

namespace {

constexpr IEC_TIME kMs = 1000000;

class CompiledBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    plc::application().config_init();
    cycle_ = 0;
  }
  // Cycle k runs at PLC time (k - 1) * 10 ms.
  void run_to(std::uint32_t cycle) {
    while (cycle_ < cycle) {
      ++cycle_;
      plc::set_plc_time(IEC_TIME{cycle_ - 1} * 10 * kMs);
      plc::application().config_run(cycle_);
    }
  }
  std::uint32_t cycle_ = 0;
};

struct TimerRow {
  std::uint32_t cycle;
  bool on_q;
  IEC_TIME on_et_ms;
  bool off_q;
  IEC_TIME off_et_ms;
  bool pulse_q;
  IEC_TIME pulse_et_ms;
};

TEST_F(CompiledBlocks, TimersGiveExactOutputsAtChosenCycles) {
  const TimerRow rows[] = {
      // cycle, TON (IN from cycle 1, PT 100 ms), TOF (IN falls at cycle 5, PT 30 ms),
      // TP (IN rises at cycle 2, PT 50 ms)
      {1, false, 0, true, 0, false, 0},
      {2, false, 10, true, 0, true, 0},
      {5, false, 40, true, 0, true, 30},
      {6, false, 50, true, 10, true, 40},
      {7, false, 60, true, 20, false, 50},
      {8, false, 70, false, 30, false, 50},
      {10, false, 90, false, 30, false, 50},
      {11, true, 100, false, 30, false, 50},
      {12, true, 100, false, 30, false, 50},
  };
  const TIMERS& t = LINE__TIMERS0;
  for (const TimerRow& r : rows) {
    run_to(r.cycle);
    EXPECT_EQ(t.ONDELAY.Q.value, r.on_q ? 1 : 0) << "cycle " << r.cycle;
    EXPECT_EQ(t.ET_ON.value, r.on_et_ms * kMs) << "cycle " << r.cycle;
    EXPECT_EQ(t.Q_OFF.value, r.off_q ? 1 : 0) << "cycle " << r.cycle;
    EXPECT_EQ(t.OFF.ET.value, r.off_et_ms * kMs) << "cycle " << r.cycle;
    EXPECT_EQ(t.PULSE.Q.value, r.pulse_q ? 1 : 0) << "cycle " << r.cycle;
    EXPECT_EQ(t.ET_PULSE.value, r.pulse_et_ms * kMs) << "cycle " << r.cycle;
  }
  EXPECT_EQ(t.FIRED.value, 11) << "the TON of 100 ms fires on the eleventh 10 ms cycle";
}

TEST_F(CompiledBlocks, CountersEdgesAndBistablesAfterTenCycles) {
  const COUNTING& c = LINE__COUNTING0;
  run_to(3);
  EXPECT_EQ(c.LATCH.Q1.value, 1) << "SR: set wins";
  EXPECT_EQ(c.UNLATCH.Q1.value, 0) << "RS: reset wins";
  run_to(4);
  EXPECT_EQ(c.LATCH.Q1.value, 0);
  EXPECT_EQ(c.UNLATCH.Q1.value, 1);
  run_to(8);
  EXPECT_EQ(c.PARTS.CV.value, 4);
  EXPECT_EQ(c.FULL.value, 1);
  run_to(10);
  EXPECT_EQ(c.RISES.value, 5);
  EXPECT_EQ(c.FALLS.value, 4) << "no falling edge at the first cycle";
  EXPECT_EQ(c.PARTS.CV.value, 1) << "reset at cycle 9, one edge since";
  EXPECT_EQ(c.FULL.value, 0);
  EXPECT_EQ(c.LEFT.CV.value, -3);
  EXPECT_EQ(c.LEFT.Q.value, 1);
  EXPECT_EQ(c.UPDOWN.CV.value, 2) << "edges on CU and CD at cycle 6 cancel";
  EXPECT_EQ(c.UPDOWN.QU.value, 1);
  EXPECT_EQ(c.UPDOWN.QD.value, 0);
  EXPECT_EQ(c.BIG.CV.value, 5u);
  EXPECT_EQ(c.BIG.Q.value, 1);
  EXPECT_EQ(c.KEPT.CV.value, 5);
  EXPECT_EQ(c.UNLATCH.Q1.value, 0);
}

TEST_F(CompiledBlocks, TheReadmesFillerOpensItsValveAfterSettling) {
  const FILLER& f = LINE__FILLER0;
  run_to(10);
  EXPECT_EQ(f.SETTLE.ET.value, 90 * kMs);
  EXPECT_EQ(f.VALVE.Q1.value, 0);
  run_to(11);
  EXPECT_EQ(f.SETTLE.Q.value, 1);
  EXPECT_EQ(f.BOTTLES.CV.value, 1);
  EXPECT_EQ(f.VALVE.Q1.value, 1);
  run_to(30);
  EXPECT_EQ(f.BOTTLES.CV.value, 1) << "Q held TRUE: one edge";
  EXPECT_EQ(f.FULL.value, 0);
}

TEST_F(CompiledBlocks, AForcedInputOfAnInstanceDrivesIt) {
  TIMERS& t = LINE__TIMERS0;
  t.ONDELAY.PT.flags |= PLC_FLAG_FORCED;
  t.ONDELAY.PT.value = 20 * kMs;
  run_to(3);
  EXPECT_EQ(t.ONDELAY.Q.value, 1) << "the program's PT := T#100ms is skipped";
  EXPECT_EQ(t.ONDELAY.PT.value, 20 * kMs);
  t.ONDELAY.PT.flags = 0;
}

TEST(CompiledBlockRows, EveryMemberIsADebugRowWithItsFullName) {
  const plc::Application& app = plc::application();
  EXPECT_STREQ(app.variables[PLC_DEBUG_LINE_TIMERS0_ONDELAY_ET].name, "LINE.TIMERS0.ONDELAY.ET");
  EXPECT_EQ(app.debug_rows[PLC_DEBUG_LINE_TIMERS0_ONDELAY_ET].type, PLC_TYPE_TIME);
  EXPECT_EQ(app.debug_rows[PLC_DEBUG_LINE_TIMERS0_ONDELAY_ET].cell, static_cast<void*>(&LINE__TIMERS0.ONDELAY.ET));
  EXPECT_EQ(PLC_DEBUG_LINE_TIMERS0_ONDELAY_ET, PLC_DEBUG_LINE_TIMERS0_ONDELAY_IN + 3) << "IN, PT, Q, ET";
  EXPECT_STREQ(app.variables[PLC_DEBUG_LINE_COUNTING0_UPDOWN_CV].name, "LINE.COUNTING0.UPDOWN.CV");
  EXPECT_EQ(app.debug_rows[PLC_DEBUG_LINE_COUNTING0_UPDOWN_CV].type, PLC_TYPE_INT);
  EXPECT_EQ(app.debug_rows[PLC_DEBUG_LINE_COUNTING0_BIG_CV].type, PLC_TYPE_UDINT);
  // The VAR RETAIN instance's members, and only they, are retained rows.
  ASSERT_EQ(app.retained_count, 6u) << "KEPT: CU, R, PV, Q, CV, CU_PREV";
  EXPECT_EQ(app.retained_rows[4].cell, static_cast<void*>(&LINE__COUNTING0.KEPT.CV));
  EXPECT_EQ(app.retained_rows[4].type, PLC_TYPE_DINT);
  plc::application().config_init();
  EXPECT_EQ(LINE__COUNTING0.KEPT.CV.flags & PLC_FLAG_RETAIN, PLC_FLAG_RETAIN);
  EXPECT_EQ(LINE__COUNTING0.PARTS.CV.flags & PLC_FLAG_RETAIN, 0);
}

}  // namespace
