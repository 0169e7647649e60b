// The debugger: its variable table, registration and reset, the cycle's
// write-back, trace and hand-over, the host's fetch, the clean-up at start
// and stop, forcing while the programs run, and a stress run against the
// real cycle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "library/cells.h"
#include "debugger/debugger.h"
#include "tests/shipped_app_support.h"
#include "tests/test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr IEC_BOOL kTrue = 1;
constexpr IEC_BOOL kFalse = 0;

using plctest::wait_for;

#define PLC_TEST_MEMBER(inst, name, type) &RES0__##inst.name,
PLC_BOOL_CELL* const kBits[] = {PLC_INBITINTERFACE_LOCALS(PLC_TEST_MEMBER, INSTANCE0)};
PLC_BOOL_REF* const kInstance1Inputs[] = {PLC_INPUT_EXTERNALS(PLC_TEST_MEMBER, INSTANCE1)};
#undef PLC_TEST_MEMBER
#define PLC_TEST_GLOBAL(n, type) &CONFIG0__##n,
PLC_BOOL_CELL* const kGlobals[] = {PLC_CONFIG0_GLOBALS(PLC_TEST_GLOBAL)};
#undef PLC_TEST_GLOBAL

IEC_BOOL value(const PLC_BOOL_CELL& cell) { return plc::load(const_cast<PLC_BOOL_CELL&>(cell).value); }
IEC_BOOL forced(const PLC_BOOL_CELL& cell) {
  return plc::load(const_cast<PLC_BOOL_CELL&>(cell).flags) & PLC_FLAG_FORCED;
}
IEC_BOOL forced(const PLC_BOOL_REF& ref) {
  return plc::load(const_cast<PLC_BOOL_REF&>(ref).flags) & PLC_FLAG_FORCED;
}

// A delivered buffer, copied out, or nothing when none is pending.
struct Delivery {
  bool delivered = false;
  uint32_t tick = 0;
  std::vector<uint8_t> bytes;
};

// The debugger over the application with the semaphores startPLC would
// create; the test's own thread plays the cycle.
class Debugger : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_debug_ = __DEBUG;
    plctest::clear_application();
    plc::reset_debugger();
    debug_sem = plat::semaphore_create(1, 1);
    debug_wait_sem = plat::semaphore_create(0, 1);
    ASSERT_TRUE(debug_sem && debug_wait_sem);
    __DEBUG = 1;
    config_init__();
  }
  void TearDown() override {
    ResetDebugVariables();
    plc::reset_debugger();
    plat::close(debug_sem);
    plat::close(debug_wait_sem);
    debug_sem = debug_wait_sem = nullptr;
    __DEBUG = saved_debug_;
    plctest::clear_application();
  }

  // One cycle's application and debugger steps.
  static void cycle() {
    config_run__(0);
    __publish_debug();
  }
  // Takes a pending hand-over without waiting; frees the buffer when asked.
  static Delivery fetch(bool free_it = true) {
    Delivery d;
    if (plat::wait(debug_wait_sem, 0) != plat::kWaitObject0) return d;
    plat::semaphore_release(debug_wait_sem);  // GetDebugData takes it again at once
    uint32_t size = 0;
    void* buffer = nullptr;
    EXPECT_EQ(GetDebugData(&d.tick, &size, &buffer), 0);
    const auto* p = static_cast<const uint8_t*>(buffer);
    d.delivered = true;
    d.bytes.assign(p, p + size);
    if (free_it) FreeDebugData();
    return d;
  }
  static int32_t reg(int32_t index, IEC_BOOL force) { return RegisterDebugVariable(index, &force); }
  static int32_t trace(int32_t index) { return RegisterDebugVariable(index, nullptr); }

  uint8_t saved_debug_ = 0;
};

// ---- The table -------------------------------------------------------------------

std::vector<PLC_DEBUG_VARIABLE> visited;
void visit(const PLC_DEBUG_VARIABLE* row) { visited.push_back(*row); }

TEST_F(Debugger, EnumerationVisitsTheNinetySixRowsInIndexOrder) {
  visited.clear();
  __for_each_variable_do(visit);
  ASSERT_EQ(visited.size(), 96u);
  struct Row {
    int index;
    const void* cell;
    uint32_t type;
  } const rows[] = {
      {0, &CONFIG0__IN0, 15},           {15, &CONFIG0__IN15, 15},
      {16, &CONFIG0__OUT0, 15},         {30, &CONFIG0__OUT14, 15},
      {31, &RES0__INSTANCE0.BIT0, 15},  {36, &RES0__INSTANCE0.BIT5, 15},
      {47, &RES0__INSTANCE0.BIT16, 15}, {48, &RES0__INSTANCE0.IN0, 35},
      {63, &RES0__INSTANCE0.IN15, 35},  {64, &RES0__INSTANCE1.IN0, 35},
      {79, &RES0__INSTANCE1.IN15, 35},  {80, &RES0__INSTANCE1.OUT0, 35},
      {94, &RES0__INSTANCE1.OUT14, 35}, {95, &RES0__INSTANCE1.OR_OUT, 15},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(visited[r.index].cell, r.cell) << "index " << r.index;
    EXPECT_EQ(visited[r.index].type, r.type) << "index " << r.index;
  }
  // Two programs' references to IN0 are two cells bound to one global.
  EXPECT_NE(visited[48].cell, visited[64].cell);
  for (int index : {48, 64}) {
    EXPECT_EQ(static_cast<PLC_BOOL_REF*>(visited[index].cell)->value, &CONFIG0__IN0.value);
  }
  __for_each_variable_do(nullptr);  // nothing to call: nothing happens
}

TEST_F(Debugger, RetainSizeIsZeroAndPrintedOnEveryCall) {
  plctest::capture_output();
  EXPECT_EQ(GetRetainSize(), 0);
  EXPECT_EQ(GetRetainSize(), 0);
  EXPECT_EQ(plctest::captured_output(), "Retain size 0 \nRetain size 0 \n");
}

// ---- Registration, trace and hand-over -------------------------------------------

TEST_F(Debugger, IndexesOutsideTheTableAreIgnored) {
  struct Row {
    int32_t index;
    bool with_force;
    size_t traced;
  } const rows[] = {{96, false, 0}, {-1, false, 0}, {96, true, 0},
                    {INT32_MIN, true, 0}, {95, false, 1}, {0, false, 1}};
  for (const Row& r : rows) {
    ResetDebugVariables();
    IEC_BOOL one = 1;
    EXPECT_EQ(RegisterDebugVariable(r.index, r.with_force ? &one : nullptr), 0) << r.index;
    cycle();
    EXPECT_EQ(fetch().bytes.size(), r.traced) << r.index;
  }
}

TEST_F(Debugger, TraceBufferHoldsEachListedValueInListOrder) {
  RES0__INSTANCE0.BIT5.value = 1;  // IN5, OUT5 become 1
  ASSERT_EQ(trace(21), 0);         // OUT5
  ASSERT_EQ(trace(5), 0);          // IN5
  ASSERT_EQ(trace(5), 0);          // IN5 again: copied twice
  ASSERT_EQ(trace(6), 0);          // IN6: 0
  ASSERT_EQ(trace(0), 0);          // IN0 = NOT BIT0: 1
  ASSERT_EQ(trace(53), 0);         // INSTANCE0's bound cell of IN5
  __tick = 77;
  cycle();
  const Delivery d = fetch();
  ASSERT_TRUE(d.delivered);
  EXPECT_EQ(d.tick, 77u);
  EXPECT_EQ(d.bytes, (std::vector<uint8_t>{1, 1, 1, 0, 1, 1}));
}

TEST_F(Debugger, EmptyTraceListHandsOverSizeZeroEveryFreeCycle) {
  for (int i = 0; i < 3; ++i) {
    cycle();
    const Delivery d = fetch();
    EXPECT_TRUE(d.delivered) << i;
    EXPECT_TRUE(d.bytes.empty()) << i;
  }
}

TEST_F(Debugger, HostThatNeverFreesGetsExactlyOneBuffer) {
  ASSERT_EQ(trace(0), 0);
  cycle();
  ASSERT_TRUE(fetch(false).delivered);
  for (int i = 0; i < 5; ++i) {
    cycle();
    EXPECT_FALSE(fetch(false).delivered) << "cycle " << i;
  }
  FreeDebugData();
  cycle();
  EXPECT_TRUE(fetch().delivered);
}

// A host that frees a buffer it never fetched gives it back to the cycle;
// its next GetDebugData must then wait for a new buffer, not deliver the
// one given back, which the next cycle rewrites under the host.
TEST_F(Debugger, BufferFreedBeforeItWasFetchedIsNotDelivered) {
  ASSERT_EQ(trace(5), 0);  // IN5 = BIT5
  RES0__INSTANCE0.BIT5.value = 0;
  cycle();          // handed over: {0}
  FreeDebugData();  // never fetched
  RES0__INSTANCE0.BIT5.value = 1;

  std::atomic<bool> returned{false};
  std::vector<uint8_t> delivered;
  const uint8_t* held = nullptr;
  std::thread host([&] {
    uint32_t tick = 0, size = 0;
    void* buffer = nullptr;
    if (GetDebugData(&tick, &size, &buffer) == 0) {
      held = static_cast<const uint8_t*>(buffer);
      delivered.assign(held, held + size);
    }
    returned = true;
  });
  // A delivery of the freed buffer would come at once; give it the time.
  const bool early = wait_for([&] { return returned.load(); }, 200ms);
  cycle();  // a new buffer: {1}
  ASSERT_TRUE(wait_for([&] { return returned.load(); }, 5s)) << "no buffer delivered after a new hand-over";
  host.join();
  EXPECT_FALSE(early) << "GetDebugData delivered the buffer the host had freed";
  ASSERT_EQ(delivered, (std::vector<uint8_t>{1}));
  RES0__INSTANCE0.BIT5.value = 0;
  cycle();  // the host holds the buffer: no cycle writes it
  EXPECT_EQ(std::vector<uint8_t>(held, held + 1), delivered) << "the held buffer changed";
  FreeDebugData();
  cycle();
  EXPECT_EQ(fetch().bytes, (std::vector<uint8_t>{0}));
}

TEST_F(Debugger, NothingIsPublishedWhileTheHostHoldsTheSectionOrDebuggingIsOff) {
  ASSERT_EQ(trace(0), 0);
  suspendDebug(0);
  cycle();
  EXPECT_FALSE(fetch().delivered) << "section held";
  resumeDebug();
  suspendDebug(1);
  cycle();
  EXPECT_FALSE(fetch().delivered) << "debugging disabled";
  suspendDebug(0);
  resumeDebug();
  cycle();
  EXPECT_TRUE(fetch().delivered);
}

// A full list fails with its code and leaves nothing behind: no entry,
// no force, and a buffer the host held released.
TEST_F(Debugger, FullListsFailAndDropEverything) {
  struct Row {
    const char* what;
    int traces_before;  // untraced-only registrations first
    int forces_before;  // then forces of alternating value and bound cells
    int32_t extra_index;
    bool extra_forced;
    int32_t code;
  } const rows[] = {
      {"1025th trace", 1024, 0, 0, false, 1},
      {"1025th trace, forces on the list", 1000, 24, 0, false, 1},
      {"257th force", 0, 256, 2, true, 2},
  };
  for (const Row& r : rows) {
    ResetDebugVariables();
    ASSERT_EQ(trace(0), 0);
    cycle();
    ASSERT_TRUE(fetch(false).delivered) << r.what;  // the host keeps a buffer
    ResetDebugVariables();
    for (int i = 0; i < r.traces_before; ++i) ASSERT_EQ(trace(i % 96), 0) << r.what;
    for (int i = 0; i < r.forces_before; ++i) {
      // BIT0..BIT16 (value cells) and INSTANCE1's IN0..IN15 (bound cells).
      const int32_t index = i % 2 == 0 ? 31 + (i / 2) % 17 : 64 + (i / 2) % 16;
      ASSERT_EQ(reg(index, 1), 0) << r.what << " force " << i;
    }
    IEC_BOOL one = 1;
    EXPECT_EQ(RegisterDebugVariable(r.extra_index, r.extra_forced ? &one : nullptr), r.code) << r.what;
    for (PLC_BOOL_CELL* bit : kBits) EXPECT_EQ(forced(*bit), 0) << r.what;
    for (int k = 0; k < 16; ++k) {
      EXPECT_EQ(forced(*kInstance1Inputs[k]), 0) << r.what;
      EXPECT_EQ(kInstance1Inputs[k]->value, &kGlobals[k]->value) << r.what << " IN" << k;
    }
    cycle();
    EXPECT_FALSE(fetch().delivered) << r.what << ": the buffer the host holds stays its own";
    FreeDebugData();
    cycle();
    const Delivery d = fetch();
    EXPECT_TRUE(d.delivered) << r.what << ": buffer freed by the host";
    EXPECT_TRUE(d.bytes.empty()) << r.what << ": trace list emptied";
  }
}

// While the host holds a buffer, a registration that fails (and drops
// every registration with it) must not hand the buffer back to the cycle:
// its bytes stay as delivered until the host's FreeDebugData, which then
// frees that buffer and not the cycle's next one.
TEST_F(Debugger, HeldBufferStaysUnchangedThroughAFailedRegistration) {
  struct Row {
    const char* what;
    int traces, forces;  // registrations before the one that fails
    bool failing_forced;
    int32_t code;
  } const rows[] = {
      {"trace list full", 1024 - 3, 0, false, 1},
      {"force list full", 0, 256 - 1, true, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ResetDebugVariables();
    ASSERT_EQ(reg(31, kTrue), 0);  // BIT0 forced TRUE and traced: IN0 and OUT0 go FALSE
    ASSERT_EQ(trace(16), 0);       // OUT0
    ASSERT_EQ(trace(17), 0);       // OUT1, TRUE
    cycle();
    uint32_t tick = 0, size = 0;
    void* buffer = nullptr;
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    ASSERT_EQ(size, 3u);
    const std::vector<uint8_t> delivered(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    ASSERT_EQ(delivered, (std::vector<uint8_t>{1, 0, 1}));

    for (int i = 0; i < r.traces; ++i) ASSERT_EQ(trace(i % 96), 0);
    for (int i = 0; i < r.forces; ++i) ASSERT_EQ(reg(32 + i % 16, kTrue), 0);
    IEC_BOOL one = 1;
    ASSERT_EQ(RegisterDebugVariable(3, r.failing_forced ? &one : nullptr), r.code);
    ASSERT_EQ(trace(16), 0);  // a new list: OUT0 alone, no force
    for (int i = 0; i < 3; ++i) cycle();
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + 3), delivered)
        << "the held buffer changed";
    EXPECT_FALSE(fetch().delivered) << "a second buffer was handed over while the first is held";

    FreeDebugData();
    cycle();
    const Delivery next = fetch();
    ASSERT_TRUE(next.delivered);
    // The new list: OUT0 alone. BIT0 keeps the value it was forced to (a
    // value cell does), so OUT0 is still FALSE.
    EXPECT_EQ(next.bytes, (std::vector<uint8_t>{0}));
  }
}

// Registered before any start (no cell bound yet, as at load), forces on
// bound cells of all three kinds and on a value cell: the first start
// binds every cell to its variable, the PLC cycles, and nothing is left
// forced.
TEST_F(Debugger, ForcesRegisteredBeforeTheFirstStartLeaveEveryCellOnItsVariable) {
  plctest::clear_application();
  plc::reset_debugger();
  ASSERT_EQ(RES0__INSTANCE0.IN0.value, nullptr);
  for (int32_t index : {48, 64, 80, 36}) ASSERT_EQ(reg(index, kTrue), 0) << index;
  plctest::capture_output();
  config_init__();
  __init_debug();
  plctest::captured_output();
  fetch();
  cycle();
  EXPECT_EQ(RES0__INSTANCE0.IN0.value, &CONFIG0__IN0.value);
  EXPECT_EQ(RES0__INSTANCE1.IN0.value, &CONFIG0__IN0.value);
  EXPECT_EQ(RES0__INSTANCE1.OUT0.value, &CONFIG0__OUT0.value);
  EXPECT_EQ(forced(RES0__INSTANCE0.IN0), 0);
  EXPECT_EQ(forced(RES0__INSTANCE1.IN0), 0);
  EXPECT_EQ(forced(RES0__INSTANCE1.OUT0), 0);
  EXPECT_EQ(forced(RES0__INSTANCE0.BIT5), 0);
  EXPECT_EQ(value(CONFIG0__IN0), 1) << "NOT BIT0";
  EXPECT_EQ(value(CONFIG0__OUT0), 1);
  EXPECT_EQ(value(CONFIG0__IN5), 0) << "BIT5 no longer forced";
}

TEST_F(Debugger, ForcingAGlobalAndForcingAProgramsReferenceAreIndependent) {
  // Index 2, the global IN2: INSTANCE0 would write 0 (BIT2 is FALSE).
  ASSERT_EQ(reg(2, 1), 0);
  ASSERT_EQ(trace(18), 0);  // OUT2
  cycle();
  EXPECT_EQ(fetch().bytes, (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(value(CONFIG0__IN2), 1);
  ResetDebugVariables();
  cycle();
  EXPECT_EQ(value(CONFIG0__IN2), 0) << "the program writes IN2 again";
  EXPECT_EQ(value(CONFIG0__OUT2), 0);
  fetch();

  // Index 66, INSTANCE1's reference to IN2, while the global stays 0.
  ASSERT_EQ(reg(66, 1), 0);
  ASSERT_EQ(trace(2), 0);
  ASSERT_EQ(trace(18), 0);
  cycle();
  EXPECT_EQ(fetch().bytes, (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(value(CONFIG0__IN2), 0);
  ResetDebugVariables();
  EXPECT_EQ(RES0__INSTANCE1.IN2.value, &CONFIG0__IN2.value);
  EXPECT_EQ(forced(RES0__INSTANCE1.IN2), 0);
  cycle();
  EXPECT_EQ(value(CONFIG0__OUT2), 0) << "OUT2 follows the global again";
}

TEST_F(Debugger, ForcedValueCellKeepsItsValueUntilReset) {
  ASSERT_EQ(reg(16, 1), 0);  // OUT0, which INSTANCE1 sets from IN0 (1)...
  ASSERT_EQ(reg(0, 0), 0);   // ...which is forced to 0
  for (int i = 0; i < 3; ++i) cycle();
  EXPECT_EQ(value(CONFIG0__IN0), 0);
  EXPECT_EQ(value(CONFIG0__OUT0), 1);
  EXPECT_EQ(value(CONFIG0__OUT1), 1) << "others run on";
  ResetDebugVariables();
  EXPECT_EQ(forced(CONFIG0__OUT0), 0);
  EXPECT_EQ(value(CONFIG0__OUT0), 1) << "unforcing leaves the value";
  cycle();
  EXPECT_EQ(value(CONFIG0__IN0), 1);
  EXPECT_EQ(value(CONFIG0__OUT0), 1);
}

TEST_F(Debugger, BoundCellForcedSeveralTimesIsReboundToItsOriginalTarget) {
  for (IEC_BOOL v : {kTrue, kFalse, kTrue}) ASSERT_EQ(reg(70, v), 0);  // INSTANCE1.IN6
  cycle();
  EXPECT_EQ(value(CONFIG0__OUT6), 1) << "the newest force counts";
  EXPECT_NE(RES0__INSTANCE1.IN6.value, &CONFIG0__IN6.value);
  ResetDebugVariables();
  EXPECT_EQ(RES0__INSTANCE1.IN6.value, &CONFIG0__IN6.value);
  EXPECT_EQ(forced(RES0__INSTANCE1.IN6), 0);
  cycle();
  EXPECT_EQ(value(CONFIG0__OUT6), 0);
}

TEST_F(Debugger, ForcesLeftAtStopAreUndoneAndARestartStartsClean) {
  ASSERT_EQ(reg(PLC_DEBUG_RES0_INSTANCE0_BIT5, 1), 0);
  ASSERT_EQ(reg(PLC_DEBUG_RES0_INSTANCE0_IN0, 1), 0);
  ASSERT_EQ(reg(3, 1), 0);   // IN3
  __cleanup_debug();
  EXPECT_EQ(forced(RES0__INSTANCE0.BIT5), 0);
  EXPECT_EQ(forced(RES0__INSTANCE0.IN0), 0);
  EXPECT_EQ(RES0__INSTANCE0.IN0.value, &CONFIG0__IN0.value);
  EXPECT_EQ(forced(CONFIG0__IN3), 0);
  // What a restart does: initialise, then the debugger.
  plctest::capture_output();
  config_init__();
  __init_debug();
  plctest::captured_output();
  // The stop's hand-over signal: a real start makes a new semaphore, and
  // the start has given the buffer back to the cycle, so it delivers nothing.
  plat::wait(debug_wait_sem, 0);
  cycle();
  EXPECT_EQ(value(CONFIG0__IN5), 0);
  EXPECT_EQ(value(CONFIG0__IN0), 1);
  EXPECT_EQ(value(CONFIG0__IN3), 0);
}

TEST_F(Debugger, StartUndoesForcesOfARunThatWasNotCleanedUp) {
  ASSERT_EQ(reg(PLC_DEBUG_RES0_INSTANCE0_BIT4, 1), 0);
  plctest::capture_output();
  config_init__();
  __init_debug();
  plctest::captured_output();
  EXPECT_EQ(forced(RES0__INSTANCE0.BIT4), 0);
}

TEST_F(Debugger, StopHandsOverAnEmptyBuffer) {
  ASSERT_EQ(trace(0), 0);
  cycle();
  ASSERT_EQ(fetch(false).bytes.size(), 1u);  // held, not freed
  __cleanup_debug();
  const Delivery d = fetch();
  EXPECT_TRUE(d.delivered);
  EXPECT_TRUE(d.bytes.empty());
}

TEST_F(Debugger, GetDebugDataFailsWhenTheHandOverIsGone) {
  plat::close(debug_wait_sem);
  uint32_t tick = 5, size = 9;
  void* buffer = &tick;
  EXPECT_EQ(GetDebugData(&tick, &size, &buffer), 1);
  EXPECT_EQ(size, 9u) << "size is not written";
  EXPECT_EQ(buffer, &tick) << "buffer is not written";
  debug_wait_sem = plat::semaphore_create(0, 1);
}

// ---- Other type codes, through a table of the test's own ----------------------

struct TestCells {
  PLC_STRING_CELL text;          // 0: STRING value cell
  PLC_DINT_CELL number;          // 1: DINT value cell
  PLC_BOOL_CELL flag;            // 2: BOOL value cell
  PLC_DINT_CELL number_target;   // target of 3 and 4
  struct {
    IEC_DINT* value;
    uint8_t flags;
  } number_ref, number_writeback;  // 3: bound, 4: write-back bound DINT
  PLC_STRING_CELL text_target;   // target of 5
  struct {
    IEC_STRING* value;
    uint8_t flags;
  } text_ref;                    // 5: bound STRING
  uint8_t not_a_value;           // 6: type 60
};

class DebuggerTypes : public Debugger {
 protected:
  void SetUp() override {
    Debugger::SetUp();
    std::memset(&c_, 0, sizeof c_);
    c_.number_ref.value = &c_.number_target.value;
    c_.number_writeback.value = &c_.number_target.value;
    c_.text_ref.value = &c_.text_target.value;
    rows_[0] = {&c_.text, PLC_TYPE_STRING};
    rows_[1] = {&c_.number, PLC_TYPE_DINT};
    rows_[2] = {&c_.flag, PLC_TYPE_BOOL};
    rows_[3] = {&c_.number_ref, PLC_TYPE_BOUND_BASE + PLC_TYPE_DINT};
    rows_[4] = {&c_.number_writeback, PLC_TYPE_WRITEBACK_BASE + PLC_TYPE_DINT};
    rows_[5] = {&c_.text_ref, PLC_TYPE_BOUND_BASE + PLC_TYPE_STRING};
    rows_[6] = {&c_.not_a_value, PLC_TYPE_NOT_DEBUGGABLE};
    plc::set_debug_variables({rows_, 7});
  }
  static void publish() { __publish_debug(); }
  static void publish_and_free() {
    __publish_debug();
    fetch();
  }
  static IEC_STRING text(int8_t length, char fill) {
    IEC_STRING s;
    s.len = length;
    std::memset(s.body, fill, sizeof s.body);
    return s;
  }
  TestCells c_;
  PLC_DEBUG_VARIABLE rows_[7];
};

TEST_F(DebuggerTypes, WidthsComeFromTheTypeCode) {
  c_.number.value = 0x11223344;
  c_.number_target.value = 0x55667788;
  c_.flag.value = 1;
  for (int32_t i : {1, 2, 3, 4}) ASSERT_EQ(trace(i), 0);
  publish();
  const Delivery d = fetch();
  const std::vector<uint8_t> expected = {0x44, 0x33, 0x22, 0x11, 1,    0x88, 0x77,
                                         0x66, 0x55, 0x88, 0x77, 0x66, 0x55};
  EXPECT_EQ(d.bytes, expected);
}

TEST_F(DebuggerTypes, StringsAreTracedByTheirLengthAndNeverBeyondTheirBytes) {
  struct Row {
    int8_t length;
    size_t traced;       // bytes in the trace
    uint8_t length_out;  // the length byte the host reads
  } const rows[] = {{0, 1, 0}, {5, 6, 5}, {126, 127, 126},
                    {127, 127, 126}, {-1, 1, 0}, {-128, 1, 0}};
  for (const Row& r : rows) {
    ResetDebugVariables();
    c_.text.value = text(r.length, 'x');
    c_.text.flags = 0x5A;  // a byte past the value: must never be copied
    ASSERT_EQ(trace(0), 0);
    ASSERT_EQ(trace(2), 0);  // a BOOL after it shows where the STRING ended
    c_.flag.value = 1;
    publish();
    const Delivery d = fetch();
    ASSERT_EQ(d.bytes.size(), r.traced + 1) << int{r.length};
    EXPECT_EQ(d.bytes[0], r.length_out) << int{r.length};
    for (size_t i = 1; i < r.traced; ++i) ASSERT_EQ(d.bytes[i], 'x') << int{r.length};
    EXPECT_EQ(d.bytes[r.traced], 1) << int{r.length};
  }
}

TEST_F(DebuggerTypes, ForcedStringWithABadLengthStaysInsideItsSlot) {
  // Two forced bound STRINGs back to back in the force buffer: the first
  // claims 127 characters, which would run into the second's slot.
  IEC_STRING bad = text(127, 'a');
  ASSERT_EQ(RegisterDebugVariable(5, &bad), 0);
  publish();
  const Delivery d = fetch();
  ASSERT_EQ(d.bytes.size(), 127u);
  EXPECT_EQ(d.bytes[0], 126);
  EXPECT_EQ(d.bytes[126], 'a');
  // Forcing a STRING value cell copies all 127 bytes, whatever the length says.
  IEC_STRING odd = text(-5, 'b');
  ASSERT_EQ(RegisterDebugVariable(0, &odd), 0);
  EXPECT_EQ(std::memcmp(&c_.text.value, &odd, sizeof odd), 0);
  EXPECT_EQ(c_.text.flags & PLC_FLAG_FORCED, PLC_FLAG_FORCED);
}

TEST_F(DebuggerTypes, ValueThatWouldReachTheLastByteIsLeftOut) {
  // 32 STRINGs of 126 characters: 4064 bytes; then BOOLs up to 4095.
  c_.text.value = text(126, 's');
  c_.flag.value = 1;
  for (int i = 0; i < 32; ++i) ASSERT_EQ(trace(0), 0);
  for (int i = 0; i < 31; ++i) ASSERT_EQ(trace(2), 0);  // ends at 4095
  ASSERT_EQ(trace(1), 0);  // a DINT would end beyond: left out, and all after it
  ASSERT_EQ(trace(2), 0);
  publish();
  EXPECT_EQ(fetch().bytes.size(), 4095u);

  ResetDebugVariables();
  for (int i = 0; i < 32; ++i) ASSERT_EQ(trace(0), 0);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(trace(2), 0);  // the 32nd would end on byte 4096
  publish();
  EXPECT_EQ(fetch().bytes.size(), 4095u);
}

TEST_F(DebuggerTypes, WriteBackCellsCopyTheirForcedValueIntoTheTarget) {
  const IEC_DINT forced_value = 424242;
  c_.number_target.value = 7;
  ASSERT_EQ(RegisterDebugVariable(3, const_cast<IEC_DINT*>(&forced_value)), 0);  // plain bound
  publish_and_free();
  EXPECT_EQ(c_.number_target.value, 7) << "a plain bound cell leaves its target";
  ResetDebugVariables();
  ASSERT_EQ(RegisterDebugVariable(4, const_cast<IEC_DINT*>(&forced_value)), 0);  // write-back
  EXPECT_EQ(c_.number_target.value, 7) << "only the cycle writes back";
  publish_and_free();
  EXPECT_EQ(c_.number_target.value, 424242);
  // Forced again: the target gets the newest value, and a reset rebinds it.
  const IEC_DINT newer = -1;
  ASSERT_EQ(RegisterDebugVariable(4, const_cast<IEC_DINT*>(&newer)), 0);
  publish_and_free();
  EXPECT_EQ(c_.number_target.value, -1);
  ResetDebugVariables();
  EXPECT_EQ(c_.number_writeback.value, &c_.number_target.value);
  EXPECT_EQ(c_.number_writeback.flags, 0);
}

TEST_F(DebuggerTypes, ForceBufferFullFailsWithThreeAndDropsEverything) {
  IEC_STRING s = text(3, 'f');
  IEC_DINT n = 9;
  ASSERT_EQ(RegisterDebugVariable(1, &n), 0);  // value cell: no slot
  for (int i = 0; i < 8; ++i) ASSERT_EQ(RegisterDebugVariable(5, &s), 0) << i;  // 8 x 127 = 1016
  EXPECT_EQ(RegisterDebugVariable(5, &s), PLC_REGISTER_FORCE_BUFFER_FULL);
  EXPECT_EQ(c_.text_ref.value, &c_.text_target.value);
  EXPECT_EQ(c_.text_ref.flags, 0);
  EXPECT_EQ(c_.number.flags, 0);
  // A DINT slot still fits where a STRING did not.
  ASSERT_EQ(RegisterDebugVariable(3, &n), 0);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(RegisterDebugVariable(5, &s), 0) << i;
  EXPECT_EQ(RegisterDebugVariable(3, &n), 0) << "4 bytes fit in the last 4";
  EXPECT_EQ(RegisterDebugVariable(3, &n), PLC_REGISTER_FORCE_BUFFER_FULL);
}

TEST_F(DebuggerTypes, RowsThatAreNotValuesAreNeitherTracedNorForced) {
  uint8_t v = 1;
  EXPECT_EQ(RegisterDebugVariable(6, &v), 0);
  EXPECT_EQ(c_.not_a_value, 0);
  publish();
  EXPECT_TRUE(fetch().bytes.empty());
  visited.clear();
  __for_each_variable_do(visit);
  EXPECT_EQ(visited.size(), 6u) << "enumeration skips code 60";
}

// ---- Forcing while the programs run -----------------------------------------------

// The program side of a race: tests the cell's flag, then lets the host
// force and writes what it decided before. `phase` tells the host where it is.
std::atomic<int> phase{0};
void program_writing_bit5_after_the_force() {
  auto& bit = RES0__INSTANCE0.BIT5;
  const bool may_write = !plc::is_forced(bit);
  phase = 1;
  wait_for([&] { return plc::is_forced(bit); });
  if (may_write) plc::store(bit.value, IEC_BOOL{0});
  phase = 2;
}
void program_writing_through_ref_after_the_force() {
  auto& ref = RES0__INSTANCE1.IN9;
  const bool may_write = !plc::is_forced(ref) && __IS_GLOBAL_IN9_FORCED() == 0;
  phase = 1;
  wait_for([&] { return plc::is_forced(ref); });
  std::this_thread::sleep_for(2ms);  // give a wrong host the time to re-point
  if (may_write) plc::store(*plc::load(ref.value), IEC_BOOL{0});
  phase = 2;
}

TEST_F(Debugger, ForceIsNotLostToAProgramWriteAlreadyUnderWay) {
  struct Row {
    const char* what;
    void (*program)();
    int32_t index;
    std::function<IEC_BOOL()> seen;
  } const rows[] = {
      {"value cell", program_writing_bit5_after_the_force, 36,
       [] { return value(RES0__INSTANCE0.BIT5); }},
      {"bound cell", program_writing_through_ref_after_the_force, 73,
       [] { return plc::read_bound(RES0__INSTANCE1.IN9); }},
  };
  for (const Row& r : rows) {
    plctest::HooksGuard hooks;
    ResetDebugVariables();
    phase = 0;
    // The cycle thread runs one cycle whose program races the force.
    static void (*program)();
    program = r.program;
    hooks.hooks().config_run = [](uint32_t) { program(); };
    hooks.hooks().publish_debug = [] {};
    hooks.hooks().retrieve_py_ext = []() -> int32_t { return 0; };
    hooks.hooks().publish_py_ext = [] {};
    std::thread cycle_thread([] { __run(); });
    ASSERT_TRUE(wait_for([] { return phase.load() >= 1; })) << r.what;
    EXPECT_EQ(reg(r.index, 1), 0) << r.what;
    EXPECT_EQ(phase.load(), 2) << r.what << ": the force waited for the program";
    cycle_thread.join();
    EXPECT_EQ(r.seen(), 1) << r.what << ": the forced value stands";
  }
}

TEST_F(Debugger, ForceTakesEffectInTheNextCycle) {
  ASSERT_EQ(reg(PLC_DEBUG_RES0_INSTANCE0_BIT5, 1), 0);
  config_run__(0);
  EXPECT_EQ(value(CONFIG0__IN5), 1);
  EXPECT_EQ(value(CONFIG0__OUT5), 1);
}

// ---- Against the real cycle ------------------------------------------------------

class DebuggerRunning : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ticktime_ = common_ticktime__;
    saved_debug_ = __DEBUG;
    plctest::clear_application();
    plc::reset_debugger();
    __DEBUG = 0;
  }
  void TearDown() override {
    common_ticktime__ = saved_ticktime_;
    __DEBUG = saved_debug_;
    plctest::clear_application();
  }
  uint64_t saved_ticktime_ = 0;
  uint8_t saved_debug_ = 0;
};

// The host's typical exchange: force BIT5, trace OUT5, fetch on another thread.
TEST_F(DebuggerRunning, TypicalDebuggingExchange) {
  common_ticktime__ = 2000000;
  plctest::capture_output();
  ASSERT_EQ(startPLC(0, nullptr), 0);
  plctest::captured_output();
  suspendDebug(0);
  ResetDebugVariables();
  IEC_BOOL one = 1;
  EXPECT_EQ(RegisterDebugVariable(PLC_DEBUG_RES0_INSTANCE0_BIT5, &one), 0);
  EXPECT_EQ(RegisterDebugVariable(21, nullptr), 0);
  resumeDebug();
  // The cycle under way when the registration landed may have run its
  // programs before it, so its buffer can show BIT5 forced but OUT5 not yet
  // following. Every later cycle ran its programs with the force in place.
  // A buffer held back from before the registration may come first too.
  const uint32_t registered_in = plc::load(__tick);

  std::vector<uint8_t> got;
  int32_t result = -1;
  uint32_t tick = 0;
  std::thread client([&] {
    for (int fetched = 0; fetched < 3; ++fetched) {
      uint32_t size = 0;
      void* buffer = nullptr;
      result = GetDebugData(&tick, &size, &buffer);
      if (result != 0) return;
      got.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
      FreeDebugData();
      if (static_cast<int32_t>(tick - registered_in) > 0) return;
    }
  });
  client.join();
  EXPECT_EQ(result, 0);
  EXPECT_GT(static_cast<int32_t>(tick - registered_in), 0) << "a buffer of a later cycle came";
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 1})) << "BIT5, then OUT5";
  EXPECT_NE(tick, 0u);

  // Hold the next buffer, then wait again: only the stop lets the waiter go.
  uint32_t size = 0;
  void* buffer = nullptr;
  ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
  std::atomic<int32_t> waiter_result{-1};
  uint32_t waiter_size = 99;
  std::thread waiter([&] {
    uint32_t t = 0;
    void* b = nullptr;
    waiter_result = GetDebugData(&t, &waiter_size, &b);
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(waiter_result.load(), -1) << "no buffer while the host holds one";
  EXPECT_NE(stopPLC(), 0);
  waiter.join();
  EXPECT_EQ(waiter_result.load(), 0);
  EXPECT_EQ(waiter_size, 0u);
  EXPECT_EQ(forced(RES0__INSTANCE0.BIT5), 0) << "the stop undid the force";

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(GetDebugData(&tick, &size, &buffer), 1) << "no PLC, no buffer";
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

// The stop's reset of the lists waits for a host that holds the debug
// section: while the host registers, nothing changes under it; once it
// resumes, the stop undoes every force.
std::atomic<bool> stop_reached_cleanup{false};
std::atomic<bool> stop_cleaned_debugger{false};

TEST_F(DebuggerRunning, StopWaitsForAHostInTheDebugSectionBeforeItResetsTheLists) {
  plctest::HooksGuard hooks;
  stop_reached_cleanup = false;
  stop_cleaned_debugger = false;
  hooks.hooks().cleanup_py_ext = [] {
    plc::default_cycle_hooks().cleanup_py_ext();
    stop_reached_cleanup = true;
  };
  hooks.hooks().cleanup_debug = [] {
    plc::default_cycle_hooks().cleanup_debug();
    stop_cleaned_debugger = true;
  };
  common_ticktime__ = 1000000;
  plctest::capture_output();
  ASSERT_EQ(startPLC(0, nullptr), 0);
  plctest::captured_output();
  ASSERT_EQ(suspendDebug(0), 0);
  ResetDebugVariables();
  IEC_BOOL one = 1;
  ASSERT_EQ(RegisterDebugVariable(2, &one), 0);   // the global IN2
  ASSERT_EQ(RegisterDebugVariable(66, &one), 0);  // INSTANCE1's reference to IN2

  std::atomic<int32_t> stopped{-1};
  std::thread stopper([&] { stopped = stopPLC(); });
  ASSERT_TRUE(wait_for([] { return stop_reached_cleanup.load(); }));
  const bool cleaned_early = wait_for([] { return stop_cleaned_debugger.load(); }, 200ms);
  EXPECT_FALSE(cleaned_early) << "the stop went on while the host held the section";
  EXPECT_NE(forced(CONFIG0__IN2), 0) << "a force undone under the host";
  EXPECT_NE(RES0__INSTANCE1.IN2.value, &CONFIG0__IN2.value);
  EXPECT_EQ(RegisterDebugVariable(67, &one), 0);  // the host's list is still its own
  resumeDebug();
  stopper.join();
  EXPECT_NE(stopped.load(), 0);
  EXPECT_EQ(forced(CONFIG0__IN2), 0);
  EXPECT_EQ(forced(RES0__INSTANCE1.IN2), 0);
  EXPECT_EQ(forced(RES0__INSTANCE1.IN3), 0);
  EXPECT_EQ(RES0__INSTANCE1.IN2.value, &CONFIG0__IN2.value);
  EXPECT_EQ(RES0__INSTANCE1.IN3.value, &CONFIG0__IN3.value);
}

// Stops against a host that registers and resets inside the debug section
// without pause. After every stop and the start after it, no cell is
// forced and every bound cell reads its own variable.
TEST_F(DebuggerRunning, StressStoppingWhileAHostRegistersInTheSection) {
  common_ticktime__ = 1000000;
  constexpr int kRounds = 60;
  const int32_t kForced[] = {2, 36, 48, 64, 66, 80, 93};
  for (int round = 0; round < kRounds; ++round) {
    plctest::capture_output();
    ASSERT_EQ(startPLC(0, nullptr), 0) << round;
    plctest::captured_output();
    for (int k = 0; k < 16; ++k) {
      ASSERT_EQ(forced(*kInstance1Inputs[k]), 0) << "round " << round << " IN" << k;
      ASSERT_EQ(kInstance1Inputs[k]->value, &kGlobals[k]->value) << "round " << round << " IN" << k;
      ASSERT_EQ(forced(*kGlobals[k]), 0) << "round " << round << " IN" << k;
    }
    ASSERT_EQ(forced(RES0__INSTANCE0.BIT5), 0) << round;
    ASSERT_EQ(RES0__INSTANCE0.IN0.value, &CONFIG0__IN0.value) << round;
    ASSERT_EQ(RES0__INSTANCE1.OUT13.value, &CONFIG0__OUT13.value) << round;
    std::atomic<bool> done{false};
    std::thread host([&] {
      for (int i = 0; !done.load() && i < 100000; ++i) {
        // Refused once the stop has taken the section for good: the host
        // does not hold it then, and registers nothing.
        if (suspendDebug(0) != 0) {
          std::this_thread::yield();
          continue;
        }
        ResetDebugVariables();
        IEC_BOOL value = static_cast<IEC_BOOL>(i & 1);
        for (int32_t index : kForced) RegisterDebugVariable(index, &value);
        resumeDebug();
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + round % 4));
    EXPECT_NE(stopPLC(), 0) << round;
    done = true;
    host.join();
  }
  plctest::capture_output();
  ASSERT_EQ(startPLC(0, nullptr), 0);
  plctest::captured_output();
  for (int k = 0; k < 16; ++k) EXPECT_EQ(forced(*kInstance1Inputs[k]), 0) << "IN" << k;
  EXPECT_NE(stopPLC(), 0);
}

// A host registering, forcing, resetting and fetching as fast as it can
// against 1 ms cycles. Each round traces a list whose length names the
// round and whose bytes follow from the round's force; at most one buffer
// left over from the round before may come first.
TEST_F(DebuggerRunning, StressRegisteringAndFetchingAgainstTheCycle) {
  common_ticktime__ = 1000000;
  plctest::capture_output();
  ASSERT_EQ(startPLC(0, nullptr), 0);
  plctest::captured_output();

  struct Round {
    int k;        // BIT k forced, IN k and OUT k traced (2..13)
    IEC_BOOL v;   // the forced value
    int extra;    // traces of IN0 (always 1) after those
    std::vector<uint8_t> expected() const {
      std::vector<uint8_t> e = {v, v, v};
      e.insert(e.end(), extra, 1);
      return e;
    }
  };
  std::atomic<bool> done{false};
  std::atomic<int> rounds_done{0};
  std::string failure;
  std::thread host([&] {
    Round previous{0, 0, -1};
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    for (int r = 0; r < 400 && std::chrono::steady_clock::now() < until; ++r) {
      const Round round{2 + r % 12, static_cast<IEC_BOOL>(r % 3 == 0), r % 37};
      suspendDebug(0);
      ResetDebugVariables();
      IEC_BOOL v = round.v;
      bool ok = RegisterDebugVariable(31 + round.k, &v) == 0 &&
                RegisterDebugVariable(round.k, nullptr) == 0 &&
                RegisterDebugVariable(16 + round.k, nullptr) == 0;
      for (int i = 0; i < round.extra; ++i) ok = ok && RegisterDebugVariable(0, nullptr) == 0;
      if (r % 50 == 49) {  // now and then a full list, then the round again
        int32_t result = 0;
        for (int i = 0; i <= PLC_TRACE_LIST_LENGTH && result == 0; ++i) result = RegisterDebugVariable(1, nullptr);
        ok = ok && result == PLC_REGISTER_TRACE_LIST_FULL && RegisterDebugVariable(31 + round.k, &v) == 0 &&
             RegisterDebugVariable(round.k, nullptr) == 0 &&
             RegisterDebugVariable(16 + round.k, nullptr) == 0;
        for (int i = 0; i < round.extra; ++i) ok = ok && RegisterDebugVariable(0, nullptr) == 0;
        previous.extra = -2;  // the full list released any held buffer: anything stale may come
      }
      resumeDebug();
      if (!ok) {
        failure = "registration failed in round " + std::to_string(r);
        break;
      }
      bool matched = false;
      for (int attempt = 0; attempt < 3 && !matched; ++attempt) {
        uint32_t tick = 0, size = 0;
        void* buffer = nullptr;
        if (GetDebugData(&tick, &size, &buffer) != 0) {
          failure = "GetDebugData failed in round " + std::to_string(r);
          break;
        }
        const auto* p = static_cast<const uint8_t*>(buffer);
        const std::vector<uint8_t> got(p, p + size);
        FreeDebugData();
        if (got == round.expected()) {
          matched = true;
        } else if (attempt == 0 && (previous.extra == -2 || (previous.extra >= 0 && got == previous.expected()))) {
          continue;  // the round before's pending hand-over
        } else {
          failure = "round " + std::to_string(r) + ": unexpected buffer of " + std::to_string(size);
          break;
        }
      }
      if (!failure.empty()) break;
      if (!matched) {
        failure = "round " + std::to_string(r) + ": no buffer of its own";
        break;
      }
      previous = round;
      ++rounds_done;
    }
    done = true;
  });
  const bool finished = wait_for([&] { return done.load(); }, 20000ms);
  EXPECT_NE(stopPLC(), 0);  // also lets a hung GetDebugData go
  host.join();
  EXPECT_TRUE(finished) << "the host hung";
  EXPECT_TRUE(failure.empty()) << failure;
  EXPECT_GE(rounds_done.load(), 20);
  for (PLC_BOOL_CELL* bit : kBits) EXPECT_EQ(forced(*bit), 0);
}

}  // namespace
