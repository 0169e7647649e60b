// The standard function blocks of the runtime's library on a fake PLC clock:
// tables of calls, each with the clock, the inputs and the exact outputs
// that call must give; and the clock itself, as the cycle driver rounds it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "library/standard_blocks.h"

namespace {

// Runs each block as a PLC scan would: write the input cells, call the body function, compare the
// output cells. A block instance lives through all calls of its table, so every row depends on the
// rows before it and rows cannot be reordered or removed alone. Timer tests set the shared PLC
// clock themselves before a body call whose time matters, while the last test lets
// plc::plc_clock_cycle work the time out. Timer tables are written in milliseconds, and kMs scales
// them to IEC_TIME, which has a million units to the millisecond.
constexpr IEC_TIME kMs = 1000000;

// Steps are listed in call order, but at_ms may go down from one to the next, and pt_ms may be
// negative; both are cases under test.
struct TimerStep {
  IEC_TIME at_ms;  // the PLC's clock at this call
  bool in;
  IEC_TIME pt_ms;
  bool q;          // expected
  IEC_TIME et_ms;  // expected
};

// The TOF and TP functions are stored in these same pointers, so they have to take a TON* as well.
// A block with a different struct needs a case type of its own.
struct TimerCase {
  const char* name;
  void (*init)(TON*, IEC_BOOL);
  void (*body)(TON*);
  std::vector<TimerStep> steps;
};

// One instance serves the whole case, initialised without retain. The checks are EXPECTs, so a
// wrong row is reported and the remaining rows still run, though they may then fail as a
// consequence.
void run_timer(const TimerCase& c) {
  TON t{};
  c.init(&t, 0);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const TimerStep& s = c.steps[i];
    // The clock has to be set before the body call, because the body works out this call's elapsed
    // time from it.
    plc::set_plc_time(s.at_ms * kMs);
    t.IN.value = s.in ? 1 : 0;
    t.PT.value = s.pt_ms * kMs;
    c.body(&t);
    EXPECT_EQ(t.Q.value, s.q ? 1 : 0) << c.name << ", call " << i << " at " << s.at_ms << " ms";
    EXPECT_EQ(t.ET.value, s.et_ms * kMs) << c.name << ", call " << i << " at " << s.at_ms << " ms";
  }
}

// The table is built at the first call and kept, so the reference stays valid for the rest of the
// program.
const std::vector<TimerCase>& timer_cases() {
  // In the first case IN rises at 10 ms with PT 100, so the end is at 110: ET is 99 at 109, and
  // 100 with Q on at 110. ET then stays at PT, and once Q is on a raised PT does not resume the
  // timing: in the third case PT goes from 120 to 300 at 170 ms and ET goes to 300 with Q still
  // on. For TP, a pulse that ends with IN low clears ET at once (110 ms), while one that ends with
  // IN high keeps ET at PT until IN drops (220 to 310 ms).
  static const std::vector<TimerCase> kCases = {
      {"TON counts from the rising edge and switches at PT",
       TON_init__, TON_body__,
       {{0, false, 100, false, 0}, {10, true, 100, false, 0}, {60, true, 100, false, 50},
        {109, true, 100, false, 99}, {110, true, 100, true, 100}, {500, true, 100, true, 100},
        {510, false, 100, false, 0}}},
      {"TON: IN dropping mid-timing starts again from 0",
       TON_init__, TON_body__,
       {{0, true, 100, false, 0}, {70, true, 100, false, 70}, {80, false, 100, false, 0},
        {90, true, 100, false, 0}, {180, true, 100, false, 90}, {190, true, 100, true, 100}}},
      {"TON: PT raised while timing moves the end, lowered below ET ends it at once",
       TON_init__, TON_body__,
       {{0, true, 100, false, 0}, {80, true, 200, false, 80}, {150, true, 200, false, 150},
        {160, true, 120, true, 120}, {170, true, 300, true, 300}}},
      {"TON: PT = 0 (and a negative PT) switch at the call IN rises",
       TON_init__, TON_body__,
       {{0, true, 0, true, 0}, {10, true, 0, true, 0}, {20, false, 0, false, 0}, {30, true, -5, true, 0}}},
      {"TON: a clock set back counts as no time passed",
       TON_init__, TON_body__,
       {{1000, true, 100, false, 0}, {1050, true, 100, false, 50}, {400, true, 100, false, 0},
        {1100, true, 100, true, 100}}},
      {"TOF holds Q for PT after IN falls",
       TOF_init__, TOF_body__,
       {{0, false, 100, false, 0}, {10, true, 100, true, 0}, {20, false, 100, true, 0},
        {70, false, 100, true, 50}, {119, false, 100, true, 99}, {120, false, 100, false, 100},
        {900, false, 100, false, 100}, {910, true, 100, true, 0}}},
      {"TOF: IN back during the delay keeps Q and starts again at the next fall",
       TOF_init__, TOF_body__,
       {{0, true, 100, true, 0}, {10, false, 100, true, 0}, {60, false, 100, true, 50},
        {70, true, 100, true, 0}, {80, false, 100, true, 0}, {170, false, 100, true, 90},
        {180, false, 100, false, 100}}},
      {"TOF: PT changes while timing; PT = 0 drops Q at the fall",
       TOF_init__, TOF_body__,
       {{0, true, 100, true, 0}, {10, false, 100, true, 0}, {50, false, 30, false, 30},
        {60, true, 0, true, 0}, {70, false, 0, false, 0}}},
      {"TP gives one pulse of PT per rising edge, whatever IN does meanwhile",
       TP_init__, TP_body__,
       {{0, false, 100, false, 0}, {10, true, 100, true, 0}, {50, false, 100, true, 40},
        {60, true, 100, true, 50}, {109, false, 100, true, 99}, {110, false, 100, false, 0},
        {120, true, 100, true, 0}, {220, true, 100, false, 100}, {300, true, 100, false, 100},
        {310, false, 100, false, 0}}},
      {"TP: PT lowered mid-pulse ends it; PT = 0 gives no pulse",
       TP_init__, TP_body__,
       {{0, true, 100, true, 0}, {40, true, 30, false, 30}, {50, false, 30, false, 0},
        {60, true, 0, false, 0}, {70, true, 0, false, 0}, {80, true, 50, false, 50}}},
  };
  return kCases;
}

TEST(StandardTimers, GiveTheExactOutputsOfEachTable) {
  for (const TimerCase& c : timer_cases()) run_timer(c);
}

TEST(StandardTimers, ARetainedTimingGoesOnFromItsElapsedTimeAfterARestart) {
  TON t{};
  TON_init__(&t, 1);
  EXPECT_EQ(t.Q.flags & PLC_FLAG_RETAIN, PLC_FLAG_RETAIN);
  // A start time is a reading of the old run's clock and means nothing on the new one, so only the
  // elapsed time may be carried over.
  EXPECT_EQ(t.START.flags & PLC_FLAG_RETAIN, 0) << "START belongs to one run's clock";
  plc::set_plc_time(5000 * kMs);
  t.IN.value = 1;
  t.PT.value = 100 * kMs;
  TON_body__(&t);
  plc::set_plc_time(5060 * kMs);
  TON_body__(&t);
  // An ASSERT, since the rest of the test builds on these 60 ms.
  ASSERT_EQ(t.ET.value, 60 * kMs);
  // A restart: init, then the retain store puts the retained cells back;
  // the new run's clock starts again at 0.
  TON saved = t;
  TON_init__(&t, 1);
  // START comes from the freshly initialised block and everything else from the saved one, which
  // imitates a store that restores only retained cells. Copying the old START of 5000 ms too would
  // put the start ahead of a clock that reads 0.
  saved.START = t.START;
  t = saved;
  plc::set_plc_time(0);
  TON_body__(&t);
  EXPECT_EQ(t.ET.value, 60 * kMs);
  EXPECT_EQ(t.Q.value, 0);
  // 60 ms from before the restart plus 40 ms in the new run make the 100 ms of PT, so Q switches
  // here.
  plc::set_plc_time(40 * kMs);
  TON_body__(&t);
  EXPECT_EQ(t.Q.value, 1);
  EXPECT_EQ(t.ET.value, 100 * kMs);
}

TEST(StandardTimers, AForcedOutputIsNotWrittenAndTheTimingGoesOn) {
  TON t{};
  TON_init__(&t, 0);
  // Only Q is forced. At 50 of 100 ms the timer itself would give Q = 0, so the 1 surviving below
  // shows that the body left the cell alone, while ET, not forced, still moves.
  t.Q.flags |= PLC_FLAG_FORCED;
  t.Q.value = 1;
  t.IN.value = 1;
  t.PT.value = 100 * kMs;
  plc::set_plc_time(0);
  TON_body__(&t);
  plc::set_plc_time(50 * kMs);
  TON_body__(&t);
  EXPECT_EQ(t.Q.value, 1);
  EXPECT_EQ(t.ET.value, 50 * kMs);
}

// ---- counters ----
struct CountStep {
  // These go to CU, CD, R and LD. The CTU test uses just up and reset, so its rows leave down,
  // load and q2 false.
  bool up, down, reset, load;
  std::int64_t pv;
  std::int64_t cv;  // expected
  bool q, q2;       // expected: Q (CTU, CTD) or QU and QD (CTUD)
};

// Sets the inputs only; the caller still has to call the body. The cast narrows pv to the block's
// own PV type, so a table value must fit that type.
template <class Block>
void up_step(Block& c, const CountStep& s) {
  c.CU.value = s.up;
  c.R.value = s.reset;
  c.PV.value = static_cast<decltype(c.PV.value)>(s.pv);
}

TEST(StandardCounters, CtuCountsRisingEdgesUpToItsLimitAndResets) {
  CTU c{};
  CTU_init__(&c, 0);
  // The rows with CU false between counts are needed: the block compares CU with the call before,
  // so two true rows in a row are one edge.
  const std::vector<CountStep> steps = {
      {true, false, false, false, 3, 1, false, false},   // a rising edge counts
      {true, false, false, false, 3, 1, false, false},   // held: no count
      {false, false, false, false, 3, 1, false, false},
      {true, false, false, false, 3, 2, false, false},
      {false, false, false, false, 3, 2, false, false},
      {true, false, false, false, 3, 3, true, false},    // Q at CV >= PV
      {false, false, false, false, 3, 3, true, false},
      {true, false, false, false, 3, 4, true, false},    // counts past PV
      {true, false, true, false, 3, 0, false, false},    // R wins
      {false, false, true, false, 3, 0, false, false},
      {true, false, true, false, 3, 0, false, false},    // an edge under R does not count later
      {true, false, false, false, 3, 0, false, false},
      {true, false, false, false, 0, 0, true, false},    // PV 0: Q at once
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    up_step(c, steps[i]);
    CTU_body__(&c);
    EXPECT_EQ(c.CV.value, steps[i].cv) << "call " << i;
    EXPECT_EQ(c.Q.value, steps[i].q ? 1 : 0) << "call " << i;
  }
}

TEST(StandardCounters, CvStopsAtItsTypesLimitsInsteadOfWrapping) {
  CTU c{};
  CTU_init__(&c, 0);
  // Starting one below the limit, the first of three edges reaches it and the other two must leave
  // CV there.
  c.CV.value = std::numeric_limits<IEC_INT>::max() - 1;
  c.PV.value = std::numeric_limits<IEC_INT>::max();
  for (int i = 0; i < 3; ++i) {
    // A true call followed by a false call makes each pass of the loop one full rising edge.
    c.CU.value = 1;
    CTU_body__(&c);
    c.CU.value = 0;
    CTU_body__(&c);
  }
  EXPECT_EQ(c.CV.value, std::numeric_limits<IEC_INT>::max());
  EXPECT_EQ(c.Q.value, 1);

  CTD d{};
  CTD_init__(&d, 0);
  d.CV.value = std::numeric_limits<IEC_INT>::min() + 1;
  for (int i = 0; i < 3; ++i) {
    d.CD.value = 1;
    CTD_body__(&d);
    d.CD.value = 0;
    CTD_body__(&d);
  }
  EXPECT_EQ(d.CV.value, std::numeric_limits<IEC_INT>::min());

  CTD_UDINT u{};
  CTD_UDINT_init__(&u, 0);
  // The first edge takes 1 to 0. Wrapping on the second would give the type's largest value and
  // also turn Q off, so both checks below would catch it.
  u.CV.value = 1;
  for (int i = 0; i < 3; ++i) {
    u.CD.value = 1;
    CTD_UDINT_body__(&u);
    u.CD.value = 0;
    CTD_UDINT_body__(&u);
  }
  EXPECT_EQ(u.CV.value, 0u) << "an unsigned counter stops at 0";
  EXPECT_EQ(u.Q.value, 1);

  CTU_ULINT l{};
  CTU_ULINT_init__(&l, 0);
  // CV already stands at the limit, so a single edge is enough: wrapping would give 0.
  l.CV.value = std::numeric_limits<IEC_ULINT>::max();
  l.PV.value = 5;
  l.CU.value = 1;
  CTU_ULINT_body__(&l);
  EXPECT_EQ(l.CV.value, std::numeric_limits<IEC_ULINT>::max());
}

TEST(StandardCounters, CtdLoadsPvAndCountsDownToQ) {
  CTD c{};
  CTD_init__(&c, 0);
  struct Step {
    bool cd, ld;
    IEC_INT pv, cv;
    bool q;
  };
  // CD rises in the third row while LD holds CV at 2, and that edge is used up. CD must go false
  // in the fourth row before the fifth can count 2 down to 1.
  const std::vector<Step> steps = {
      {false, false, 2, 0, true},   // CV 0 <= 0
      {false, true, 2, 2, false},   // LD loads PV
      {true, true, 2, 2, false},    // LD wins over CD
      {false, false, 2, 2, false},
      {true, false, 2, 1, false},
      {false, false, 2, 1, false},
      {true, false, 2, 0, true},
      {false, false, 2, 0, true},
      {true, false, 2, -1, true},   // counts below 0
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    c.CD.value = steps[i].cd;
    c.LD.value = steps[i].ld;
    c.PV.value = steps[i].pv;
    CTD_body__(&c);
    EXPECT_EQ(c.CV.value, steps[i].cv) << "call " << i;
    EXPECT_EQ(c.Q.value, steps[i].q ? 1 : 0) << "call " << i;
  }
}

TEST(StandardCounters, CtudResetBeforeLoadAndEdgesTogetherCancel) {
  CTUD c{};
  CTUD_init__(&c, 0);
  // In the fifth row CD is still true from the fourth, so only CU has an edge and CV goes from 1
  // to 2. The sixth row lowers both inputs so that the seventh can raise them together, and CV
  // stays 2. With R and LD both on, CV becomes 0 and not the PV of 2.
  const std::vector<CountStep> steps = {
      {true, false, false, false, 2, 1, false, false},
      {false, false, false, false, 2, 1, false, false},
      {true, false, false, false, 2, 2, true, false},    // QU at PV
      {false, true, false, false, 2, 1, false, false},   // a CD edge
      {true, true, false, false, 2, 2, true, false},     // a CU edge, CD held: up
      {false, false, false, false, 2, 2, true, false},
      {true, true, false, false, 2, 2, true, false},     // both edges at once: no change
      {false, false, false, true, 2, 2, true, false},    // LD
      {false, false, true, true, 2, 0, false, true},     // R before LD
      {false, true, false, false, 2, -1, false, true},   // down below 0, QD
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    c.CU.value = steps[i].up;
    c.CD.value = steps[i].down;
    c.R.value = steps[i].reset;
    c.LD.value = steps[i].load;
    c.PV.value = static_cast<IEC_INT>(steps[i].pv);
    CTUD_body__(&c);
    EXPECT_EQ(c.CV.value, steps[i].cv) << "call " << i;
    EXPECT_EQ(c.QU.value, steps[i].q ? 1 : 0) << "call " << i;
    EXPECT_EQ(c.QD.value, steps[i].q2 ? 1 : 0) << "call " << i;
  }
}

// ---- edges and bistables ----
TEST(StandardEdges, RTrigAndFTrigGiveOneCallAtTheirEdgeAndNoneAtTheStart) {
  R_TRIG r{};
  F_TRIG f{};
  R_TRIG_init__(&r, 0);
  F_TRIG_init__(&f, 0);
  // Entry i of the three arrays belongs to call i. CLK is false at call 0, which must not count as
  // a fall for F_TRIG; its first one is at call 3, after CLK was true at call 2.
  const bool clk[] = {false, true, true, false, false, true, false};
  const bool rq[] = {false, true, false, false, false, true, false};
  const bool fq[] = {false, false, false, true, false, false, true};
  for (std::size_t i = 0; i < std::size(clk); ++i) {
    r.CLK.value = f.CLK.value = clk[i];
    R_TRIG_body__(&r);
    F_TRIG_body__(&f);
    EXPECT_EQ(r.Q.value, rq[i] ? 1 : 0) << "call " << i;
    EXPECT_EQ(f.Q.value, fq[i] ? 1 : 0) << "call " << i;
  }
  // A new instance is needed, as r has already been through calls and no longer shows first-call
  // behaviour.
  R_TRIG r2{};
  R_TRIG_init__(&r2, 0);
  r2.CLK.value = 1;
  R_TRIG_body__(&r2);
  EXPECT_EQ(r2.Q.value, 1) << "CLK TRUE at the first call is a rising edge";
}

TEST(StandardBistables, SrSetsDominantlyAndRsResetsDominantly) {
  struct Step {
    bool set, reset, sr_q1, rs_q1;
  };
  // Set and reset together in the fourth row give SR 1 and RS 0. The fifth row turns both off, and
  // each block must hold its own result, so the two outputs still differ.
  const Step steps[] = {
      {false, false, false, false}, {true, false, true, true},  {false, false, true, true},
      {true, true, true, false},    {false, false, true, false}, {false, true, false, false},
      {true, false, true, true},    {false, true, false, false},
  };
  SR sr{};
  RS rs{};
  SR_init__(&sr, 0);
  RS_init__(&rs, 0);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    sr.S1.value = rs.S.value = steps[i].set;
    sr.R.value = rs.R1.value = steps[i].reset;
    SR_body__(&sr);
    RS_body__(&rs);
    EXPECT_EQ(sr.Q1.value, steps[i].sr_q1 ? 1 : 0) << "call " << i;
    EXPECT_EQ(rs.Q1.value, steps[i].rs_q1 ? 1 : 0) << "call " << i;
  }
}

// ---- the clock ----
TEST(PlcClock, CountsFromTheRunsFirstCycleRoundedToWholeTicks) {
  constexpr std::uint64_t tick = 10 * kMs;
  plc::restart_plc_clock();
  // Not a multiple of the tick, so the expected times come out only if time is measured from the
  // first cycle and not from the raw monotonic value.
  const std::int64_t base = 123456789;
  struct Step {
    std::int64_t monotonic_offset;
    IEC_TIME expected;
  };
  // With a 10 ms tick, 13 ms is 1.3 ticks and gives 10, 16 ms gives 20 and 85 ms gives 90. 84 ms
  // alone would round to 80, but 90 has already been shown in this run, so it stays 90.
  const Step steps[] = {
      {0, 0},
      {10 * kMs + 3 * kMs, 10 * kMs},       // late by less than half a tick
      {20 * kMs - 4 * kMs, 20 * kMs},       // early by less than half a tick
      {80 * kMs, 80 * kMs},                 // coalesced ticks still count
      {85 * kMs, 90 * kMs},                 // half a tick rounds up
      {84 * kMs, 90 * kMs},                 // never back within a run
  };
  for (const Step& s : steps) {
    plc::plc_clock_cycle(base + s.monotonic_offset, tick);
    EXPECT_EQ(plc::plc_time(), s.expected) << "at +" << s.monotonic_offset;
  }
  // Without this restart the next cycle would still be measured from base and read 5000 ms.
  plc::restart_plc_clock();
  plc::plc_clock_cycle(base + 5000 * kMs, tick);
  EXPECT_EQ(plc::plc_time(), 0) << "a new run starts at 0";
  plc::plc_clock_cycle(base + 5010 * kMs, tick);
  EXPECT_EQ(plc::plc_time(), 10 * kMs);
  // Drops this test's first cycle, so that a later user of the shared clock starts a run of its
  // own.
  plc::restart_plc_clock();
}

}  // namespace
