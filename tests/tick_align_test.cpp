// Tick alignment: calibration, the alignment arithmetic of both branches,
// the one-alignment-per-tick rule for short sync periods and the cases that
// cannot align, all against a fake clock with the timer's arming observed;
// then one run against the real clock that reports how closely the ticks
// follow the sync events.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "library/cells.h"
#include "runtime/cycle_stats.h"
#include "runtime/plc_runtime.h"
#include "tests/test_support.h"

namespace {

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kSecond = 1000000000;

// ---- Fake wall clock and observed arming ----------------------------------

std::int64_t fake_ns = 0;  // always whole milliseconds, like the real clock
int clock_reads = 0;
void fake_clock(plat::WallClock* out) {
  ++clock_reads;
  out->seconds = static_cast<std::int32_t>(fake_ns / kSecond);
  out->millis = static_cast<std::uint16_t>(fake_ns % kSecond / kMs);
}
void set_clock(std::int64_t ns) { fake_ns = ns / kMs * kMs; }
void advance(std::int64_t ns) { set_clock(fake_ns + ns); }

IEC_TIMESPEC timespec_of(std::int64_t ns) {
  return {static_cast<std::int32_t>(ns / kSecond), static_cast<std::int32_t>(ns % kSecond)};
}
// Makes the current cycle look as if it started `since_ns` before the clock.
void set_since_tick(std::int64_t since_ns) { __CURRENT_TIME = timespec_of(fake_ns - since_ns); }

struct Arming {
  std::int64_t due;
  std::int32_t period_ms;
};
std::vector<Arming> armings;
std::int32_t arm_result = 7;  // what the platform answers; 0 makes the arming fail
std::int32_t record_arming(plat::Handle, std::int64_t due, std::int32_t period_ms) {
  armings.push_back({due, period_ms});
  if (arm_result == 0) plat::set_last_error(plat::kErrorNoSystemResources);
  return arm_result;
}

// The library remembers the last tick it aligned on while the sync period is
// shorter than the tick, and never forgets it; handing it only ever larger
// ticks keeps each one new, whatever ran earlier in this process.
std::uint32_t fresh_tick() {
  static std::uint32_t next = 1000000;
  return next += 16;
}

// From any state to not calibrated: a negative call makes sure a phase call
// has something to drop, and a phase call with no tick period drops it.
void forget_calibration() {
  const std::uint64_t tick = common_ticktime__;
  common_ticktime__ = 0;
  align_tick(-1);
  const std::int32_t dropped = align_tick(0);
  common_ticktime__ = tick;
  ASSERT_EQ(dropped, PLC_ALIGN_NO_TICK_PERIOD) << "a zero tick period drops the calibration";
}

// Negative calls at `events` consecutive sync events `sync_ns` apart, leaving
// the clock at the next sync event, where the phase call comes. With 0
// events, as many as make the whole span whole milliseconds of the clock.
void calibrate(std::int64_t sync_ns, int events = 0) {
  if (events == 0) {
    events = 1;
    while ((events * sync_ns) % kMs != 0) ++events;
  }
  const std::int64_t t0 = fake_ns;
  for (int i = 0; i < events; ++i) {
    set_clock(t0 + i * sync_ns);
    EXPECT_EQ(align_tick(-1), i) << "calibration event " << i;
  }
  set_clock(t0 + events * sync_ns);
}

// What the test changes of the runtime's exported data, put back afterwards.
class SavedRuntimeData {
 public:
  SavedRuntimeData()
      : ticktime_(common_ticktime__), tick_(__tick), now_(__CURRENT_TIME), shutdown_(PLC_shutdown) {}
  ~SavedRuntimeData() {
    common_ticktime__ = ticktime_;
    __tick = tick_;
    __CURRENT_TIME = now_;
    PLC_shutdown = shutdown_;  // a stop leaves it set
  }

 private:
  std::uint64_t ticktime_;
  std::uint32_t tick_;
  IEC_TIMESPEC now_;
  std::int32_t shutdown_;
};

class TickAlign : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_.table().wall_clock = fake_clock;
    sys_.table().timer_set = record_arming;
    set_clock(std::int64_t{1700000000} * kSecond);
    arm_result = 7;
    common_ticktime__ = 20000000;
    ASSERT_NO_FATAL_FAILURE(forget_calibration());
    armings.clear();
    clock_reads = 0;
  }

  SavedRuntimeData saved_;
  plctest::SyscallsGuard sys_;
};

// One calibration and the alignment that ends it, then a second alignment
// in the calibrated state; both must arm the timer the same way.
struct Case {
  const char* name;
  std::uint64_t tick;
  std::int64_t sync;
  int events;  // negative calls; 0: enough for whole milliseconds
  std::int32_t phase;
  std::int64_t since_tick;
  std::int64_t first_delay;
  std::int32_t timer_ms;
};

void expect_alignment(const Case& c) {
  SCOPED_TRACE(c.name);
  ASSERT_NO_FATAL_FAILURE(forget_calibration());
  armings.clear();
  common_ticktime__ = c.tick;
  calibrate(c.sync, c.events);
  for (std::size_t call = 1; call <= 2; ++call) {
    plc::cycle_schedule_unknown();  // the arithmetic, seen on every arming
    set_since_tick(c.since_tick);
    __tick = fresh_tick();
    clock_reads = 0;
    EXPECT_EQ(align_tick(c.phase), arm_result) << "call " << call << ": the arming's result";
    EXPECT_LE(clock_reads, 2) << "call " << call;
    ASSERT_EQ(armings.size(), call);
    EXPECT_EQ(armings.back().due, -(c.first_delay / 100)) << "call " << call << ": first delay";
    EXPECT_EQ(armings.back().period_ms, c.timer_ms) << "call " << call << ": period";
  }
}

TEST_F(TickAlign, WorkedExamples) {
  const Case cases[] = {
      {"100 ms sync, 5 ticks", 20000000, 100000000, 0, 10, 7000000, 14000000, 21},
      {"50 ms sync, 2 ticks", 20000000, 50000000, 0, 0, 3000000, 23500000, 26},
      {"20.5 ms sync, 1 tick: the base period", 20000000, 20500000, 0, 50, 12000000, 10250000, 20},
      {"8 ms sync, shorter than the tick", 20000000, 8000000, 0, 25, 5000000, 22000000, 27},
      {"10 ms sync, dividing the tick", 20000000, 10000000, 0, 0, 4000000, 30000000, 34},
  };
  for (const Case& c : cases) expect_alignment(c);
}

TEST_F(TickAlign, CalibrationAndArithmeticCases) {
  const Case cases[] = {
      // 400 ms over 4 periods: Tsync 100 ms, 5 ticks, no correction. A
      // wrong divisor or a clock read at each event moves the arming.
      {"four negative calls 100 ms apart", 20000000, 100000000, 4, 10, 5000000, 15600000, 20},
      {"one negative call: the sync period is the time to the next call", 20000000, 60000000, 1, 0,
       6000000, 16000000, 22},
      {"sync period of one tick, phase 0, cycle just started", 20000000, 20000000, 0, 0, 0,
       20000000, 20},
      {"sync period of one tick, phase 0, 7 ms into the cycle", 20000000, 20000000, 0, 0, 7000000,
       20000000, 20},
      {"sync period of one tick, phase 0, 10 ms into the cycle: still the next tick", 20000000, 20000000,
       0, 0, 10000000, 20000000, 20},
      // More than half a period after the tick the sync event is the one of
      // the tick about to come: it fires now instead of a period later.
      {"sync period of one tick, phase 0, 19 ms into the cycle: the due tick now", 20000000, 20000000, 0,
       0, 19000000, 0, 20},
      {"sync period of one tick, phase 100, just after the tick: on time, no extra tick", 20000000,
       20000000, 0, 100, 1000000, 20000000, 20},
      {"10 ms sync against a 20 ms tick spans three sync periods", 20000000, 10000000, 0, 0, 0,
       30000000, 30},
      // Phase 150 aligns as 50: lead 10 ms, error -3 ms over 5 ticks.
      {"phase above 100, 5 ticks", 20000000, 100000000, 0, 150, 7000000, 12400000, 19},
      // As 50: lead 4 ms of the 8 ms sync, error 1 ms, 20 + 4 + 1 ms.
      {"phase above 100, sync shorter than the tick", 20000000, 8000000, 0, 150, 5000000, 20000000,
       25},
      // Phase error -5,000,001 over 5 ticks: -1,000,000 truncated toward
      // zero; floor would give 18,999,999 ns, an 18 ms period.
      {"division truncates toward zero", 20000000, 100000000, 0, 50, 4999999, 14000001, 19},
      // 35 ms since the tick: 5 ms behind the place 40 ms back, -5 ms over
      // 5 ticks.
      {"cycle overdue: a negative first delay means now", 20000000, 100000000, 0, 0, 35000000,
       -16000000, 19},
      // 3e9 ticks of 1 ns: the quotient's low 32 bits read as a negative
      // count, so the short-sync branch applies with FreqCorr 2,999,999,999.
      {"tick count past 2^31 taken as negative", 1, 3000000000, 0, 0, 1000000, 3000000000, 3001},
  };
  for (const Case& c : cases) expect_alignment(c);
}

// The clock's seconds are signed 32-bit and jump to -2^31 on 2038-01-19.
// A calibration and alignments across that moment arm the timer exactly
// as they do on any other day.
TEST_F(TickAlign, AlignsAcrossThe2038WrapOfTheClocksSeconds) {
  const Case c = {"100 ms sync, 5 ticks", 20000000, 100000000, 0, 10, 7000000, 14000000, 21};
  // 250 ms: all before the wrap; 50 ms: the calibration spans it; 97 ms:
  // the alignment comes 3 ms after it, 7 ms after a cycle that began before.
  for (const std::int64_t before_wrap : {250 * kMs, 50 * kMs, 97 * kMs}) {
    SCOPED_TRACE(testing::Message() << "calibration begins " << before_wrap / kMs << " ms before the wrap");
    set_clock((std::int64_t{1} << 31) * kSecond - before_wrap);
    expect_alignment(c);
  }
}

TEST_F(TickAlign, PhaseCallWhileNotCalibratedDoesNothing) {
  set_since_tick(5000000);
  __tick = fresh_tick();
  EXPECT_EQ(align_tick(0), PLC_ALIGN_NOT_CALIBRATED);
  EXPECT_EQ(align_tick(50), PLC_ALIGN_NOT_CALIBRATED);
  EXPECT_TRUE(armings.empty()) << "the timer is left unarmed";
  EXPECT_EQ(clock_reads, 0);

  // The next negative call begins a calibration of its own.
  EXPECT_EQ(align_tick(-1), 0);
  advance(100 * kMs);
  set_since_tick(0);
  EXPECT_EQ(align_tick(0), arm_result);
  ASSERT_EQ(armings.size(), 1u);
  EXPECT_EQ(armings[0].due, -200000);
  EXPECT_EQ(armings[0].period_ms, 20);
}

TEST_F(TickAlign, NegativeCallWhileCalibratedRestartsTheCalibration) {
  calibrate(100000000);
  set_since_tick(0);
  __tick = fresh_tick();
  ASSERT_EQ(align_tick(0), arm_result);
  ASSERT_EQ(armings.size(), 1u);
  EXPECT_EQ(armings[0].period_ms, 20);

  advance(37 * kMs);
  EXPECT_EQ(align_tick(-1), 0) << "a new calibration";
  advance(50 * kMs);
  EXPECT_EQ(align_tick(-1), 1);
  EXPECT_EQ(armings.size(), 1u) << "no alignment while calibrating";

  // 100 ms over two periods: 50 ms sync, 2 ticks, 10 ms correction.
  advance(50 * kMs);
  set_since_tick(0);
  EXPECT_EQ(align_tick(0), arm_result);
  ASSERT_EQ(armings.size(), 2u);
  EXPECT_EQ(armings[1].due, -250000);
  EXPECT_EQ(armings[1].period_ms, 25);
}

TEST_F(TickAlign, ShortSyncPeriodAlignsOnlyOnTheFirstEventOfATick) {
  calibrate(8000000);
  const std::uint32_t tick = fresh_tick();
  __tick = tick;
  set_since_tick(5000000);
  ASSERT_EQ(align_tick(25), arm_result);
  ASSERT_EQ(armings.size(), 1u);
  EXPECT_EQ(armings[0].due, -220000);
  EXPECT_EQ(armings[0].period_ms, 27);

  advance(8 * kMs);
  set_since_tick(13000000);
  EXPECT_EQ(align_tick(25), static_cast<std::int32_t>(tick)) << "same tick";
  EXPECT_EQ(align_tick(25), static_cast<std::int32_t>(tick)) << "same tick again";
  EXPECT_EQ(armings.size(), 1u) << "no new tick, no arming";

  __tick = tick + 1;
  set_since_tick(6000000);
  EXPECT_EQ(align_tick(25), arm_result) << "the next tick aligns again";
  ASSERT_EQ(armings.size(), 2u);
  EXPECT_EQ(armings[1].due, -220000);  // 28 ms interval, 6 ms of it gone
  EXPECT_EQ(armings[1].period_ms, 28);
}

TEST_F(TickAlign, FailedArmingReturnsTheLengthOfThePrintedMessage) {
  calibrate(100000000);
  set_since_tick(0);
  arm_result = 0;
  plctest::capture_output();
  const std::int32_t result = align_tick(0);
  const std::string out = plctest::captured_output();
  EXPECT_EQ(out, "SetWaitableTimer failed (1450)\n");
  EXPECT_EQ(result, static_cast<std::int32_t>(out.size()));
  EXPECT_EQ(armings.size(), 1u);
}

TEST_F(TickAlign, UnusableSyncPeriodLeavesTheTimerAloneUntilANewCalibration) {
  struct Row {
    const char* name;
    std::int64_t elapsed;
  } const rows[] = {
      {"both calls in the same millisecond", 0},
      {"clock set back during the calibration", -50 * kMs},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_NO_FATAL_FAILURE(forget_calibration());
    armings.clear();
    EXPECT_EQ(align_tick(-1), 0);
    advance(r.elapsed);
    set_since_tick(0);
    __tick = fresh_tick();
    EXPECT_EQ(align_tick(0), PLC_ALIGN_UNUSABLE_SYNC_PERIOD);
    advance(20 * kMs);
    __tick = fresh_tick();
    EXPECT_EQ(align_tick(10), PLC_ALIGN_UNUSABLE_SYNC_PERIOD) << "every later phase call";
    EXPECT_TRUE(armings.empty());

    EXPECT_EQ(align_tick(-1), 0) << "a negative call starts over";
    advance(100 * kMs);
    set_since_tick(0);
    EXPECT_EQ(align_tick(0), arm_result);
    EXPECT_EQ(armings.size(), 1u);
  }
}

TEST_F(TickAlign, ZeroTickPeriodLeavesTheTimerAloneAndDropsTheCalibration) {
  for (const bool calibrated : {false, true}) {
    SCOPED_TRACE(calibrated ? "calibrated" : "ending a calibration");
    ASSERT_NO_FATAL_FAILURE(forget_calibration());
    calibrate(100000000);
    if (calibrated) {
      set_since_tick(0);
      ASSERT_EQ(align_tick(0), arm_result);
      advance(100 * kMs);
    }
    armings.clear();
    common_ticktime__ = 0;
    set_since_tick(0);
    __tick = fresh_tick();
    EXPECT_EQ(align_tick(0), PLC_ALIGN_NO_TICK_PERIOD);
    EXPECT_TRUE(armings.empty());

    common_ticktime__ = 20000000;
    advance(100 * kMs);
    EXPECT_EQ(align_tick(0), PLC_ALIGN_NOT_CALIBRATED) << "the calibration is gone";
    EXPECT_TRUE(armings.empty());
  }
}

// A sync period shorter than the tick aligns on every change of tick, also
// when the counter comes back to a smaller value: a wrap past 2^32 - 1, or
// greatest_tick_count__ bringing it back to 0.
TEST_F(TickAlign, ShortSyncPeriodKeepsAligningWhenTheTickComesBackToZero) {
  calibrate(8000000);
  struct Row {
    const char* name;
    std::uint32_t from, to;
  } const rows[] = {
      {"wrap of the counter", 0xFFFFFFFFu, 0},
      {"greatest_tick_count__ 5", 4, 0},
      {"greatest_tick_count__ 5, then on", 0, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    __tick = r.from;
    set_since_tick(5000000);
    align_tick(25);  // aligns, unless the previous row left this same tick
    armings.clear();
    __tick = r.to;
    EXPECT_EQ(align_tick(25), arm_result) << "a new tick aligns";
    ASSERT_EQ(armings.size(), 1u);
    EXPECT_EQ(armings[0].period_ms, 27);
    EXPECT_EQ(align_tick(25), static_cast<std::int32_t>(r.to)) << "once";
    EXPECT_EQ(armings.size(), 1u);
  }
}

// However large the phase, the period stays that of a running PLC: a phase
// above 100 aligns as the same place in the period, 100 less.
TEST_F(TickAlign, LargePhasesNeverHoldTheTimer) {
  struct Row {
    const char* name;
    std::int64_t sync;
    std::int64_t since_tick;
  } const rows[] = {
      {"100 ms sync, 5 ticks", 100000000, 7000000},
      {"50 ms sync, 2 ticks", 50000000, 3000000},
      {"20.5 ms sync, 1 tick", 20500000, 12000000},
      {"8 ms sync, shorter than the tick", 8000000, 5000000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_NO_FATAL_FAILURE(forget_calibration());
    calibrate(r.sync);
    for (const std::int32_t phase : {100, 150, 300, 600, 1000, 12345, 0x7FFFFFFF}) {
      SCOPED_TRACE(testing::Message() << "phase " << phase);
      const std::int32_t same = (phase - 1) % 100 + 1;  // the phase it aligns as
      armings.clear();
      for (const std::int32_t p : {phase, same}) {
        plc::cycle_schedule_unknown();  // every alignment arms
        set_since_tick(r.since_tick);
        __tick = fresh_tick();
        ASSERT_EQ(align_tick(p), arm_result);
      }
      ASSERT_EQ(armings.size(), 2u);
      EXPECT_EQ(armings[0].due, armings[1].due) << "as phase " << same;
      EXPECT_EQ(armings[0].period_ms, armings[1].period_ms);
      EXPECT_GE(armings[0].period_ms, 10);
      EXPECT_LE(armings[0].period_ms, 40) << "a period the PLC runs at";
      // First delay at most a corrected interval: never weeks away.
      EXPECT_GE(armings[0].due, -400000);
    }
  }
}

// A time since tick that is negative or longer than a few tick periods says
// the wall clock stepped: the timer stays as it is, and the calibration too.
TEST_F(TickAlign, SteppedWallClockSkipsTheAlignment) {
  for (const std::int64_t sync : {100000000LL, 8000000LL}) {
    SCOPED_TRACE(testing::Message() << "sync " << sync);
    ASSERT_NO_FATAL_FAILURE(forget_calibration());
    calibrate(sync);
    for (const std::int64_t since : {-1 * kMs, -3600 * kSecond, 4 * 24 * kMs + kMs, 86400 * kSecond}) {
      SCOPED_TRACE(testing::Message() << "since tick " << since);
      armings.clear();
      set_since_tick(since);
      __tick = fresh_tick();
      EXPECT_EQ(align_tick(10), PLC_ALIGN_CLOCK_STEPPED);
      EXPECT_TRUE(armings.empty()) << "the timer is left as it is";
    }
    set_since_tick(5 * kMs);
    __tick = fresh_tick();
    EXPECT_EQ(align_tick(10), arm_result) << "still calibrated: the next sound call aligns";
    EXPECT_EQ(armings.size(), 1u);
  }
}

// ---- A steady sync source against a simulated timer ---------------------------
//
// The fake clock runs an event loop: sync events every `sync` ns (exact,
// the library reads them in whole milliseconds) and the cycle timer's
// expiries as the library armed it, each expiry a cycle that stamps
// __CURRENT_TIME and advances __tick. A sync event that falls on the same
// instant as an expiry comes either a hair before the tick or a hair after
// it; both orders are run.

struct SimTimer {
  std::int64_t now = 0;        // the simulation's exact time
  std::int64_t next = -1;      // next expiry; -1 unarmed
  std::int64_t period = 0;
};
SimTimer sim;
std::int64_t sim_monotonic() { return sim.now; }
std::int32_t sim_arming(plat::Handle, std::int64_t due, std::int32_t period_ms) {
  const std::int64_t delay = due < 0 ? -due * 100 : 0;
  sim.next = sim.now + delay;
  sim.period = std::int64_t{period_ms} * kMs;
  return 7;
}

TEST_F(TickAlign, SteadySyncSourceLocksAtEveryPhase) {
  constexpr std::int64_t kTick = 20 * kMs;
  constexpr int kSettle = 12;   // sync events after calibration left out
  constexpr int kCounted = 60;  // sync events whose ticks are counted
  sys_.table().timer_set = sim_arming;
  sys_.table().monotonic_ns = sim_monotonic;
  for (const bool sync_first : {true, false})
  // 19.75 and 19.5 ms: a sync of one tick measured a little short, as the
  // host's own jitter makes it, still locks one tick to each sync event.
  for (const std::int64_t sync : {20 * kMs, 20 * kMs + kMs / 2, 100 * kMs, 10 * kMs, 20 * kMs - kMs / 4,
                                  20 * kMs - kMs / 2}) {
    for (const std::int32_t phase : {0, 25, 50, 75, 100}) {
      SCOPED_TRACE(testing::Message() << "sync " << sync << " ns, phase " << phase << ", on a tie the "
                                      << (sync_first ? "sync event" : "tick") << " first");
      ASSERT_NO_FATAL_FAILURE(forget_calibration());
      // What the alignment implies: Nticks ticks of the base period per sync
      // period, or, for a shorter sync, one tick every `span` sync periods.
      // A sync within a millisecond short of whole ticks counts as those
      // ticks, with a negative correction.
      const std::int64_t nticks = (sync + kMs) / kTick;
      const std::int64_t freq_corr = nticks > 0 ? sync - nticks * kTick : sync - kTick % sync;
      const std::int64_t grid = nticks > 0 ? kTick + freq_corr / nticks : sync;
      const std::int64_t span = nticks > 0 ? 0 : (kTick + freq_corr) / sync;
      const std::int64_t lead = grid * phase / 100;
      const std::int64_t expected_ticks = nticks > 0 ? kCounted * nticks : kCounted / span;

      // Start: the timer runs at the tick from a whole millisecond.
      const std::int64_t t0 = std::int64_t{1700000000} * kSecond + 3 * kMs;
      sim = {};
      sim.now = t0;
      set_clock(t0);
      __tick = fresh_tick();
      set_since_tick(0);
      plc::set_cycle_timer(kTick, kTick);  // as startPLC arms it
      int calibration_events = 1;
      while ((calibration_events * sync) % kMs != 0) ++calibration_events;

      const std::int64_t first_sync = t0 + 7 * kMs;
      const int last_event = calibration_events + kSettle + kCounted + 2;
      std::vector<std::int64_t> ticks;
      for (int event = 0; event <= last_event;) {
        const std::int64_t sync_at = first_sync + event * sync;
        if (sim.next >= 0 && (sim.next < sync_at || (!sync_first && sim.next == sync_at))) {
          sim.now = sim.next;
          set_clock(sim.now);
          __CURRENT_TIME = timespec_of(fake_ns);
          ++__tick;
          ticks.push_back(sim.now);
          sim.next = sim.period > 0 ? sim.next + sim.period : -1;
          continue;
        }
        sim.now = sync_at;
        set_clock(sim.now);
        align_tick(event < calibration_events ? -1 : phase);
        ++event;
      }

      // Ticks between two points half a grid period off the wanted places.
      const std::int64_t counted_from = first_sync + (calibration_events + kSettle) * sync;
      const std::int64_t window_begin = counted_from - lead + grid / 2;
      const std::int64_t window_end = window_begin + kCounted * sync;
      std::int64_t counted = 0, worst = 0;
      for (const std::int64_t t : ticks) {
        if (t < window_begin || t >= window_end) continue;
        ++counted;
        // Distance to the nearest wanted place: a sync event's time less the
        // lead, plus or minus whole grid periods (whole sync periods for a
        // shorter sync, whose every event is a candidate).
        std::int64_t offset = (t - (first_sync - lead)) % grid;
        if (offset > grid / 2) offset -= grid;
        worst = std::max(worst, offset < 0 ? -offset : offset);
      }
      EXPECT_EQ(counted, expected_ticks) << "ticks over " << kCounted << " sync periods";
      // The timer's whole-millisecond period: with one tick per alignment
      // the first delay puts each tick on its place to the clock's
      // millisecond. With several, the intervals after the first run at
      // the corrected interval cut to whole milliseconds, and each may
      // drop up to a millisecond of its share of the error.
      const std::int64_t tolerance = kMs * std::max<std::int64_t>(1, nticks - 1);
      EXPECT_LE(worst, tolerance) << "farthest tick from its wanted place, ns";
    }
  }
}

// ---- Real clock -------------------------------------------------------------

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kMaxCycles = 1024;
std::array<Clock::time_point, kMaxCycles> cycle_starts;
std::atomic<int> cycle_count{0};
void record_cycle(std::uint32_t) {
  const int i = cycle_count.load(std::memory_order_relaxed);  // the cycle thread is the only writer
  if (i >= kMaxCycles) return;
  cycle_starts[i] = Clock::now();
  cycle_count.store(i + 1, std::memory_order_release);
}

struct RealArming {
  std::int64_t due;
  std::int32_t period_ms;
  std::int32_t result;
};
constexpr int kMaxArmings = 64;
std::array<RealArming, kMaxArmings> real_armings;
int real_arming_count = 0;  // armed from the test's own thread only
std::int32_t forward_arming(plat::Handle timer, std::int64_t due, std::int32_t period_ms) {
  const std::int32_t result = plat::native_syscalls().timer_set(timer, due, period_ms);
  if (real_arming_count < kMaxArmings) real_armings[real_arming_count++] = {due, period_ms, result};
  return result;
}

TEST(TickAlignRealClock, TicksFollowSyncEventsFromAHostThread) {
  constexpr int kCalibrationEvents = 3;
  constexpr int kAlignEvents = 20;
  constexpr int kSettle = 3;  // alignments left out of the spread
  constexpr auto kSyncPeriod = 50ms;

  SavedRuntimeData saved;
  plctest::SyscallsGuard sys;
  plctest::HooksGuard hooks;
  ASSERT_NO_FATAL_FAILURE(forget_calibration());

  auto& h = hooks.hooks();
  h.config_init = [] {};
  h.init_debug = [] {};
  h.init_py_ext = [](std::int32_t, char**) -> std::int32_t { return 0; };
  h.retrieve_py_ext = []() -> std::int32_t { return 0; };
  h.config_run = record_cycle;
  h.publish_debug = [] {};
  h.publish_py_ext = [] {};
  h.cleanup_py_ext = [] {};
  h.cleanup_debug = [] {};
  sys.table().timer_set = forward_arming;
  cycle_count.store(0);
  real_arming_count = 0;
  common_ticktime__ = 10000000;

  ASSERT_EQ(startPLC(0, nullptr), 0);
  std::array<Clock::time_point, kCalibrationEvents + kAlignEvents> sync_times;
  std::array<std::int32_t, kCalibrationEvents + kAlignEvents> results;
  auto next = Clock::now() + kSyncPeriod;
  for (int e = 0; e < kCalibrationEvents + kAlignEvents; ++e) {
    std::this_thread::sleep_until(next);
    sync_times[e] = Clock::now();
    results[e] = align_tick(e < kCalibrationEvents ? -1 : 0);
    next += kSyncPeriod;
  }
  const int armed_while_running = real_arming_count;  // stopPLC may arm once more
  EXPECT_NE(stopPLC(), 0);

  for (int e = 0; e < kCalibrationEvents; ++e) EXPECT_EQ(results[e], e) << "calibration " << e;
  // On a starved machine a cycle may start over four ticks late; that event's
  // alignment is skipped as clock stepped and arms nothing. Every other one arms once.
  int skipped = 0;
  for (int e = 0; e < kAlignEvents; ++e) skipped += results[kCalibrationEvents + e] == PLC_ALIGN_CLOCK_STEPPED;
  EXPECT_LE(skipped, kAlignEvents / 2) << "most alignments find the PLC cycling";
  // An alignment whose tick is due at once and already on the timer's
  // schedule leaves the timer alone (result 1); every other one arms it.
  ASSERT_GE(armed_while_running, 1) << "start-up";
  ASSERT_LE(armed_while_running, 1 + kAlignEvents - skipped) << "at most one arming per alignment";
  for (int a = 1; a < armed_while_running; ++a) EXPECT_NE(real_armings[a].result, 0) << "arming " << a;
  for (int e = 0; e < kAlignEvents; ++e) {
    if (results[kCalibrationEvents + e] == PLC_ALIGN_CLOCK_STEPPED) continue;
    EXPECT_GT(results[kCalibrationEvents + e], 0) << "alignment " << e;
  }
  const int cycles = cycle_count.load(std::memory_order_acquire);
  ASSERT_GT(cycles, 0) << "cycles ran";

  // Offset of each sync event to the nearest cycle start, either side: with
  // phase 0 the ticks should land on the sync events.
  std::vector<double> offsets_us;
  for (int e = kCalibrationEvents + kSettle; e < kCalibrationEvents + kAlignEvents; ++e) {
    const auto* first = cycle_starts.data();
    const auto* after = std::lower_bound(first, first + cycles, sync_times[e]);
    double best = 1e18;
    for (const auto* c : {after - 1, after}) {
      if (c < first || c >= first + cycles) continue;
      const double us = std::chrono::duration<double, std::micro>(sync_times[e] - *c).count();
      if (std::abs(us) < std::abs(best)) best = us;
    }
    if (best != 1e18) offsets_us.push_back(best);
  }
  ASSERT_FALSE(offsets_us.empty());
  const auto [lo, hi] = std::minmax_element(offsets_us.begin(), offsets_us.end());
  std::printf(
      "tick alignment, real clock: %d cycles, timer period %d ms after alignment; sync event "
      "minus nearest cycle start over %zu events: min %.0f us, max %.0f us, spread %.0f us\n",
      cycles, real_armings[armed_while_running - 1].period_ms, offsets_us.size(), *lo, *hi,
      *hi - *lo);
  RecordProperty("spread_us", std::to_string(static_cast<long long>(*hi - *lo)));
}

}  // namespace
