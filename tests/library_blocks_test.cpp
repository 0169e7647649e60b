// The application's library: the standard functions ADD, EQ and AND, the
// LOGGER block, the Python blocks' EN handling and init, and PYTHON_GEAR's
// counting network. The exchange itself is exercised in py_ext_test.cpp;
// here no cycle holds the Python lock, so blocks arm but never queue.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "library/cells.h"
#include "library/standard_functions.h"
#include "include/plcapp.h"

namespace {

// Clears the whole value first, so no characters of a longer earlier text remain behind the new
// one. The text must fit the cell's body, as nothing here checks its length. The flags stay as
// they are.
void set_string(PLC_STRING_CELL& cell, const std::string& text) {
  std::memset(&cell.value, 0, sizeof cell.value);
  cell.value.len = static_cast<int8_t>(text.size());
  std::memcpy(cell.value.body, text.data(), text.size());
}
// Takes the length from the cell, which must not be negative: the cast to size_t would turn -1
// into an enormous count.
std::string text_of(const PLC_STRING_CELL& cell) {
  return std::string(reinterpret_cast<const char*>(cell.value.body), static_cast<std::size_t>(cell.value.len));
}
// Only adds the flag and leaves the value and the other flag bits alone. A test sets the value it
// wants held itself, and the block then keeps its own writes away from the cell.
template <class Cell>
void force(Cell& cell) {
  cell.flags |= PLC_FLAG_FORCED;
}

// ---- Standard functions ---------------------------------------------------

TEST(StandardFunctions, ValuesWithEnTrue) {
  // One operand list with the result each of the three functions must give for it.
  struct Row {
    const char* what;
    unsigned count;
    std::vector<unsigned> operands;  // always at least the first
    unsigned add, eq, and_;
  } const rows[] = {
      {"65535 + 1 wraps", 2, {65535, 1}, 0, 0, 1},
      {"three operands", 3, {1, 2, 3}, 6, 0, 1},
      {"equal pair", 2, {5, 5}, 10, 1, 1},
      {"third differs", 3, {5, 5, 6}, 16, 0, 1},
      {"count 1", 1, {7, 9}, 7, 1, 7},   // AND: the first operand unchanged
      {"count 0", 0, {7, 9}, 7, 1, 7},   // acts as a count of 1
      {"only low 16 bits", 2, {0x10005, 0x20005}, 10, 1, 1},
      {"AND false second", 2, {1, 0}, 1, 0, 0},
      {"AND true true", 2, {1, 1}, 2, 1, 1},
      {"AND low byte only", 2, {1, 0x100}, 0x101, 0, 0},
  };
  // The operands travel as unsigned, wider than the types the functions work on. ADD and EQ use
  // the low 16 bits, so 0x10005 and 0x20005 count as 5 and 5, giving 10 and equal. AND looks at
  // the low byte, so 0x100 counts as FALSE although ADD still sees 256.
  for (const Row& r : rows) {
    std::vector<unsigned> a = r.operands;
    // Pads the list so that each call can pass three operands. The count argument alone decides
    // how many are read: with a count of 1, the 9 in {7, 9} must have no effect.
    a.resize(3, 0);
    // 7 is neither FALSE nor TRUE, so a function that never writes ENO is caught. It is set again
    // before each call for the same reason.
    IEC_BOOL eno = 7;
    EXPECT_EQ(ADD__UINT__UINT(1, &eno, static_cast<IEC_UINT>(r.count), a[0], a[1], a[2]), r.add) << r.what;
    EXPECT_EQ(eno, 1) << r.what;
    eno = 7;
    EXPECT_EQ(EQ__BOOL__UINT(1, &eno, static_cast<IEC_UINT>(r.count), a[0], a[1], a[2]), r.eq) << r.what;
    EXPECT_EQ(eno, 1) << r.what;
    eno = 7;
    EXPECT_EQ(AND__BOOL__BOOL(1, &eno, static_cast<IEC_UINT>(r.count), a[0], a[1], a[2]), r.and_) << r.what;
    EXPECT_EQ(eno, 1) << r.what;
  }
  // 80000 - 65536 = 14464.
  EXPECT_EQ(ADD__UINT__UINT(1, nullptr, 2, 40000u, 40000u), 14464) << "null ENO is fine";
}

TEST(StandardFunctions, EnFalseReturnsZeroReadingNoOperand) {
  // With EN FALSE not even the count is honoured: the count of 3 here comes
  // with no operand at all, which only a function that reads none survives.
  IEC_BOOL eno = 1;
  EXPECT_EQ(ADD__UINT__UINT(0, &eno, 3), 0);
  EXPECT_EQ(eno, 0);
  eno = 1;
  EXPECT_EQ(EQ__BOOL__UINT(0, &eno, 3), 0);
  EXPECT_EQ(eno, 0);
  eno = 1;
  EXPECT_EQ(AND__BOOL__BOOL(0, &eno, 3), 0);
  EXPECT_EQ(eno, 0);
  EXPECT_EQ(ADD__UINT__UINT(0, nullptr, 3), 0) << "nothing written through a null ENO";
  EXPECT_EQ(EQ__BOOL__UINT(0, nullptr, 3), 0);
  EXPECT_EQ(AND__BOOL__BOOL(0, nullptr, 3), 0);
}

// ---- LOGGER -------------------------------------------------------------------

class Logger : public ::testing::Test {
 protected:
  // Several tests also call this by hand to start each row afresh. The log is shared by the whole
  // process, so it is emptied along with the block. The memset must come before init, because init
  // keeps flag bits that are already set.
  void SetUp() override {
    ResetLogCount();
    std::memset(&block_, 0, sizeof block_);
    LOGGER_init__(&block_, 0);
  }
  // Leaves no messages behind for later tests in the same process.
  void TearDown() override { ResetLogCount(); }
  // Reads one entry of a level's log, index 0 being the first after a reset. The length is capped
  // at the buffer size, so a larger returned count cannot read past the buffer.
  std::string message(uint8_t level, uint32_t index) {
    char buffer[256];
    uint32_t tick, sec, nsec;
    const uint32_t n = GetLogMessage(level, index, buffer, sizeof buffer, &tick, &sec, &nsec);
    return std::string(buffer, n < sizeof buffer ? n : sizeof buffer);
  }
  LOGGER block_;
};

TEST_F(Logger, InitialValuesAndRetainFlags) {
  EXPECT_EQ(block_.EN.value, 1);
  EXPECT_EQ(block_.ENO.value, 1);
  EXPECT_EQ(block_.TRIGGER.value, 0);
  EXPECT_EQ(block_.SEVERITY.value, PLC_LOG_LEVEL_INFO);
  EXPECT_EQ(block_.TRIGGER_PREV.value, 0);
  // The comparison covers the entire string value, so stray characters behind a zero length would
  // fail too.
  const IEC_STRING empty{};
  EXPECT_EQ(std::memcmp(&block_.TEXT.value, &empty, sizeof empty), 0);
  uint8_t* flags[] = {&block_.EN.flags,       &block_.ENO.flags,      &block_.TRIGGER.flags,
                      &block_.TEXT.flags,     &block_.SEVERITY.flags, &block_.TRIGGER_PREV.flags};
  for (uint8_t* f : flags) EXPECT_EQ(*f, 0);
  set_string(block_.TEXT, "x");
  block_.SEVERITY.value = 0;
  block_.SEVERITY.flags = PLC_FLAG_FORCED;
  // This init runs over a block in use: the text goes back to empty and SEVERITY from 0 to INFO
  // despite its force, while the retain flag is added to the bits already there.
  LOGGER_init__(&block_, 1);
  for (uint8_t* f : flags) EXPECT_NE(*f & PLC_FLAG_RETAIN, 0);
  EXPECT_EQ(block_.SEVERITY.flags, PLC_FLAG_FORCED | PLC_FLAG_RETAIN) << "other bits kept";
  EXPECT_EQ(block_.SEVERITY.value, PLC_LOG_LEVEL_INFO) << "init sets values whatever the flags";
  EXPECT_EQ(block_.TEXT.value.len, 0);
}

// An edge is TRIGGER TRUE while TRIGGER_PREV is FALSE. The first of the ten calls sees one and
// stores TRUE in TRIGGER_PREV, so the other nine log nothing.
TEST_F(Logger, HeldTriggerLogsOnceAtTheDefaultLevel) {
  set_string(block_.TEXT, "pump started");
  block_.TRIGGER.value = 1;
  for (int i = 0; i < 10; ++i) LOGGER_body__(&block_);
  EXPECT_EQ(GetLogCount(PLC_LOG_LEVEL_INFO), 1u);
  EXPECT_EQ(message(PLC_LOG_LEVEL_INFO, 0), "pump started");
  for (uint8_t level : {0, 1, 3}) EXPECT_EQ(GetLogCount(level), 0u) << "level " << int(level);
  // One call with TRIGGER FALSE is needed to bring TRIGGER_PREV back down. Without that call the
  // block would never see the trigger drop.
  block_.TRIGGER.value = 0;
  LOGGER_body__(&block_);
  block_.TRIGGER.value = 1;
  LOGGER_body__(&block_);
  EXPECT_EQ(GetLogCount(PLC_LOG_LEVEL_INFO), 2u) << "a new rising edge logs again";
}

TEST_F(Logger, EdgesAndEnable) {
  // Inputs for one call, whether it must log, and the two outputs to expect afterwards.
  struct Step {
    IEC_BOOL en, trigger;
    bool logs;
    IEC_BOOL eno_after, prev_after;
  };
  // While EN is FALSE, TRIGGER_PREV stays frozen. In the first row it is still 0 when EN returns,
  // so the held trigger logs late. In the second it is still 1, so the trigger's drop and return
  // go unnoticed and nothing is logged.
  struct Row {
    const char* what;
    bool force_prev_false;
    std::vector<Step> steps;
  } const rows[] = {
      {"rising edge while EN FALSE, then EN TRUE",
       false,
       {{0, 1, false, 0, 0}, {0, 1, false, 0, 0}, {1, 1, true, 1, 1}, {1, 1, false, 1, 1}}},
      {"falling edge while EN FALSE is not seen",
       false,
       {{1, 1, true, 1, 1}, {0, 0, false, 0, 1}, {1, 1, false, 1, 1}}},
      {"TRIGGER_PREV forced FALSE: every call logs",
       true,
       {{1, 1, true, 1, 0}, {1, 1, true, 1, 0}, {1, 1, true, 1, 0}, {0, 1, false, 0, 0}}},
  };
  for (const Row& r : rows) {
    SetUp();
    set_string(block_.TEXT, "m");
    // Forced right after init, TRIGGER_PREV stays at 0, so each enabled call with TRIGGER TRUE
    // looks like a new edge.
    if (r.force_prev_false) force(block_.TRIGGER_PREV);
    uint32_t expected = 0;
    int n = 0;
    for (const Step& s : r.steps) {
      block_.EN.value = s.en;
      block_.TRIGGER.value = s.trigger;
      LOGGER_body__(&block_);
      // A running total, since the log is emptied only at the start of a row.
      if (s.logs) ++expected;
      EXPECT_EQ(GetLogCount(PLC_LOG_LEVEL_INFO), expected) << r.what << ", step " << n;
      EXPECT_EQ(block_.ENO.value, s.eno_after) << r.what << ", step " << n;
      EXPECT_EQ(block_.TRIGGER_PREV.value, s.prev_after) << r.what << ", step " << n;
      ++n;
    }
  }
}

TEST_F(Logger, ForcedEnoKeepsItsValue) {
  for (IEC_BOOL forced_value : {IEC_BOOL{0}, IEC_BOOL{1}}) {
    SetUp();
    block_.ENO.value = forced_value;
    force(block_.ENO);
    // Going through both EN values makes the block want to write 1 and 0 to ENO, so for either
    // forced value at least one call would change it if the force were ignored.
    for (IEC_BOOL en : {IEC_BOOL{1}, IEC_BOOL{0}, IEC_BOOL{1}}) {
      block_.EN.value = en;
      LOGGER_body__(&block_);
      EXPECT_EQ(block_.ENO.value, forced_value) << "EN " << int(en);
    }
  }
}

TEST_F(Logger, TextLengthsAndLevels) {
  struct Row {
    int8_t length;
    int32_t severity;
    uint8_t level;         // the ring it lands in
    uint32_t logged;       // bytes logged there
  } const rows[] = {
      {0, 2, 2, 0},
      {126, 2, 2, 126},
      {5, 0, 0, 5},
      {5, 3, 3, 5},
      {5, 0x101, 1, 5},  // only the low byte names the level
      {127, 1, 1, 126},  // a length past the characters is held at 126
  };
  for (const Row& r : rows) {
    SetUp();
    // All characters are filled whatever the length, so the length byte alone decides how much is
    // logged. A length of 127 must yield 126 letters and nothing from beyond them.
    std::memset(block_.TEXT.value.body, 'a', sizeof block_.TEXT.value.body);
    block_.TEXT.value.len = r.length;
    block_.TEXT.flags = 0x55;  // never part of the message
    // 0x101 has the low byte 1 and therefore lands in level 1, although the whole number is
    // outside the levels.
    block_.SEVERITY.value = r.severity;
    block_.TRIGGER.value = 1;
    LOGGER_body__(&block_);
    ASSERT_EQ(GetLogCount(r.level), 1u) << "length " << int(r.length);
    EXPECT_EQ(message(r.level, 0), std::string(r.logged, 'a')) << "length " << int(r.length);
  }
}

TEST_F(Logger, NegativeLengthIsRefusedAndReported) {
  block_.TEXT.value.len = -1;
  block_.TRIGGER.value = 1;
  LOGGER_body__(&block_);
  EXPECT_EQ(GetLogCount(PLC_LOG_LEVEL_INFO), 0u);
  ASSERT_EQ(GetLogCount(PLC_LOG_LEVEL_CRITICAL), 1u);
  // The text has 31 characters. The explicit 32 takes in the terminating zero, which is part of
  // the logged message.
  EXPECT_EQ(message(0, 0), std::string("Logging error : message too big", 32));
}

// 4 is the first value past the levels. The edge is used up all the same: TRIGGER_PREV becomes 1,
// so correcting SEVERITY while TRIGGER is held would not log the message afterwards.
TEST_F(Logger, SeverityOutsideTheLevelsLogsNothing) {
  block_.SEVERITY.value = 4;
  block_.TRIGGER.value = 1;
  LOGGER_body__(&block_);
  for (uint8_t level = 0; level < PLC_LOG_LEVEL_COUNT; ++level) EXPECT_EQ(GetLogCount(level), 0u);
  EXPECT_EQ(block_.TRIGGER_PREV.value, 1);
}

// ---- Python blocks without the exchange --------------------------------------

// Every flags byte of an evaluator, in field order.
std::vector<uint8_t*> flags_of(PYTHON_EVAL& b) {
  // A cell added to the block must be added here as well, or the init test will not look at its
  // flags.
  return {&b.EN.flags,   &b.ENO.flags,  &b.TRIGGER.flags, &b.SOURCE.flags,       &b.DONE.flags, &b.ANSWER.flags,
          &b.PHASE.flags, &b.XFER.flags, &b.LATCH.flags,   &b.TRIGGER_PREV.flags, &b.ARMED.flags};
}
// The gear's own 12 cells come first, then the 11 of the evaluator inside it, so one loop reaches
// all 23.
std::vector<uint8_t*> flags_of(PYTHON_GEAR& g) {
  std::vector<uint8_t*> f = {&g.EN.flags,    &g.ENO.flags,        &g.PERIOD.flags,    &g.TRIGGER.flags,
                             &g.SOURCE.flags, &g.DONE.flags,       &g.ANSWER.flags,    &g.COUNT.flags,
                             &g.NEXT_COUNT.flags, &g.AT_PERIOD.flags, &g.NEW_COUNT.flags, &g.FIRE.flags};
  for (uint8_t* inner : flags_of(g.EVALUATOR)) f.push_back(inner);
  return f;
}

// Values as init leaves them; structs have padding, so field by field.
void expect_initial(const PYTHON_EVAL& b, const char* what) {
  const IEC_STRING empty{};
  EXPECT_EQ(b.EN.value, 1) << what;
  EXPECT_EQ(b.ENO.value, 1) << what;
  for (IEC_BOOL v : {b.TRIGGER.value, b.DONE.value, b.TRIGGER_PREV.value, b.ARMED.value}) EXPECT_EQ(v, 0) << what;
  EXPECT_EQ(b.PHASE.value, 0) << what;
  // Compares whole string values, so old characters behind a zero length count as a failure.
  for (const PLC_STRING_CELL* s : {&b.SOURCE, &b.ANSWER, &b.XFER, &b.LATCH}) {
    EXPECT_EQ(std::memcmp(&s->value, &empty, sizeof empty), 0) << what << ": all 127 bytes zero";
  }
}

TEST(PythonBlocks, InitSetsInitialValuesAndRetainOnEveryCell) {
  for (IEC_BOOL retain : {IEC_BOOL{0}, IEC_BOOL{1}}) {
    PYTHON_EVAL eval;
    PYTHON_POLL poll;
    PYTHON_GEAR gear;
    // The filler is neither zero nor one, so a cell that init forgets stands out. Memory filled
    // with zeros would hide most omissions.
    std::memset(&eval, 0xA5, sizeof eval);
    std::memset(&poll, 0xA5, sizeof poll);
    std::memset(&gear, 0xA5, sizeof gear);
    // Flags get a known start because init adds to them rather than setting them. The forced bit
    // must survive, alone or together with the retain bit. Both blocks share one struct type, so
    // one loop serves them.
    for (auto* b : {&eval, &poll}) for (uint8_t* f : flags_of(*b)) *f = PLC_FLAG_FORCED;
    for (uint8_t* f : flags_of(gear)) *f = PLC_FLAG_FORCED;
    PYTHON_EVAL_init__(&eval, retain);
    PYTHON_POLL_init__(&poll, retain);
    PYTHON_GEAR_init__(&gear, retain);
    const uint8_t flags = retain ? PLC_FLAG_FORCED | PLC_FLAG_RETAIN : PLC_FLAG_FORCED;
    for (auto* b : {&eval, &poll}) {
      expect_initial(*b, retain ? "retained evaluator" : "evaluator");
      for (uint8_t* f : flags_of(*b)) EXPECT_EQ(*f, flags);
    }
    for (uint8_t* f : flags_of(gear)) EXPECT_EQ(*f, flags) << "GEAR cells, the inner evaluator's included";
    expect_initial(gear.EVALUATOR, "inner evaluator");
    EXPECT_EQ(gear.EN.value, 1);
    EXPECT_EQ(gear.ENO.value, 1);
    for (IEC_UINT v : {gear.PERIOD.value, gear.COUNT.value, gear.NEXT_COUNT.value, gear.NEW_COUNT.value}) {
      EXPECT_EQ(v, 0);
    }
    for (IEC_BOOL v : {gear.TRIGGER.value, gear.DONE.value, gear.AT_PERIOD.value, gear.FIRE.value}) {
      EXPECT_EQ(v, 0);
    }
    const IEC_STRING empty{};
    EXPECT_EQ(std::memcmp(&gear.SOURCE.value, &empty, sizeof empty), 0);
    EXPECT_EQ(std::memcmp(&gear.ANSWER.value, &empty, sizeof empty), 0);
  }
}

TEST(PythonBlocks, EnFalseOnlyClearsEnoThenEnTrueSeesTheEdge) {
  using Body = void (*)(PYTHON_EVAL*);
  // Both bodies take the same struct, so the same steps run once through each of them.
  for (Body body : {Body{PYTHON_EVAL_body__}, Body{PYTHON_POLL_body__}}) {
    PYTHON_EVAL b;
    std::memset(&b, 0, sizeof b);
    PYTHON_EVAL_init__(&b, 0);
    set_string(b.SOURCE, "1+1");
    b.EN.value = 0;
    // Ends on TRUE while TRIGGER_PREV has stayed FALSE throughout, so the edge is still waiting
    // when EN goes TRUE below.
    for (IEC_BOOL trigger : {IEC_BOOL{1}, IEC_BOOL{0}, IEC_BOOL{1}}) {
      b.TRIGGER.value = trigger;
      PYTHON_EVAL before;
      // Copying raw bytes lets the memcmp below check the entire block at once. Only ENO is
      // adjusted in the copy, so a write to any other cell fails.
      std::memcpy(&before, &b, sizeof b);  // padding included
      body(&b);
      EXPECT_EQ(b.ENO.value, 0);
      before.ENO.value = 0;
      EXPECT_EQ(std::memcmp(&before, &b, sizeof b), 0) << "only ENO changes";
    }
    b.EN.value = 1;
    body(&b);
    EXPECT_EQ(b.ENO.value, 1);
    EXPECT_EQ(b.ARMED.value, 1) << "TRIGGER TRUE with TRIGGER_PREV FALSE arms";
    // SOURCE is copied to LATCH at the moment of arming.
    EXPECT_EQ(text_of(b.LATCH), "1+1");
    EXPECT_EQ(b.PHASE.value, 0) << "no lock held: nothing queued";
  }
}

class Gear : public ::testing::Test {
 protected:
  // Also called by hand to restart between rows. TRIGGER and PERIOD are left for each test to set.
  void SetUp() override {
    std::memset(&g_, 0, sizeof g_);
    PYTHON_GEAR_init__(&g_, 0);
    set_string(g_.SOURCE, "6*7");
  }
  void run(int times = 1) {
    for (int i = 0; i < times; ++i) PYTHON_GEAR_body__(&g_);
  }
  PYTHON_GEAR g_;
};

// Each execution puts COUNT + 1 into NEXT_COUNT and compares it with PERIOD. With PERIOD 5, the
// fifth execution takes 4 to 5, which matches, so COUNT returns to 0 and FIRE goes TRUE. PERIOD 0
// cannot match in three executions, as NEXT_COUNT is 1, 2 and 3.
TEST_F(Gear, CountsAndFiresEveryPeriodthExecution) {
  struct Row {
    IEC_UINT period;
    std::vector<IEC_UINT> counts;  // COUNT after executions 1, 2, ...
    std::vector<IEC_BOOL> fire;
  } const rows[] = {
      {5, {1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1}, {0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}},
      {1, {0, 0, 0}, {1, 1, 1}},
      {2, {1, 0, 1, 0}, {0, 1, 0, 1}},
      {0, {1, 2, 3}, {0, 0, 0}},
  };
  for (const Row& r : rows) {
    SetUp();
    g_.PERIOD.value = r.period;
    g_.TRIGGER.value = 1;
    for (std::size_t i = 0; i < r.counts.size(); ++i) {
      run();
      EXPECT_EQ(g_.COUNT.value, r.counts[i]) << "PERIOD " << r.period << ", execution " << i + 1;
      EXPECT_EQ(g_.FIRE.value, r.fire[i]) << "PERIOD " << r.period << ", execution " << i + 1;
      EXPECT_EQ(g_.AT_PERIOD.value, r.fire[i]);
      EXPECT_EQ(g_.EVALUATOR.TRIGGER.value, r.fire[i]) << "FIRE drives the inner trigger";
      // NEXT_COUNT holds the sum before the reset: on a hit it equals the period while COUNT is
      // already 0, otherwise the two agree.
      EXPECT_EQ(g_.NEXT_COUNT.value, static_cast<IEC_UINT>(r.fire[i] ? r.period : r.counts[i]));
    }
  }
}

TEST_F(Gear, FireArmsTheInnerEvaluatorWithTheSource) {
  g_.PERIOD.value = 5;
  g_.TRIGGER.value = 1;
  // Four executions bring COUNT to 4, one short of the period, so the evaluator must still be
  // idle. The fifth arms it.
  run(4);
  EXPECT_EQ(g_.EVALUATOR.ARMED.value, 0);
  run();
  EXPECT_EQ(g_.EVALUATOR.ARMED.value, 1);
  EXPECT_EQ(text_of(g_.EVALUATOR.SOURCE), "6*7");
  EXPECT_EQ(text_of(g_.EVALUATOR.LATCH), "6*7");
}

TEST_F(Gear, PeriodZeroHitsOnlyAtTheWrap) {
  g_.TRIGGER.value = 1;
  // Starts just below the wrap instead of running 65534 executions. The first run gives 65535,
  // which is not 0, and the second wraps to 0 and matches PERIOD.
  g_.COUNT.value = 65534;
  run();
  EXPECT_EQ(g_.COUNT.value, 65535);
  EXPECT_EQ(g_.FIRE.value, 0);
  run();
  EXPECT_EQ(g_.NEXT_COUNT.value, 0) << "65535 + 1 wraps to 0";
  EXPECT_EQ(g_.AT_PERIOD.value, 1);
  EXPECT_EQ(g_.FIRE.value, 1);
  EXPECT_EQ(g_.COUNT.value, 0);
}

TEST_F(Gear, LoweredPeriodWaitsForTheCountToWrap) {
  g_.PERIOD.value = 20;
  g_.TRIGGER.value = 1;
  run(10);
  ASSERT_EQ(g_.COUNT.value, 10);
  // The comparison is for equality, so a count of 10 that is already past the new period of 5 does
  // not hit.
  g_.PERIOD.value = 5;
  int executions = 0;
  // The limit of 70000 lies above the 65531 executions expected, so a gear that never hits ends
  // the loop and fails the check below instead of hanging.
  do {
    run();
    ++executions;
  } while (g_.AT_PERIOD.value == 0 && executions < 70000);
  // From 10 it takes 65525 executions to reach 65535, one more to wrap to 0 and five to reach 5:
  // 65531 in all.
  EXPECT_EQ(executions, 65536 - 10 + 5) << "up to 65535, through 0, back up to 5";
  EXPECT_EQ(g_.COUNT.value, 0);
}

TEST_F(Gear, TriggerFalseKeepsCountingWithoutFiring) {
  g_.PERIOD.value = 3;
  g_.TRIGGER.value = 0;
  // COUNT goes 1, 2, 0, 1, 2, 0, 1, so the period is reached twice, at the third and sixth
  // executions, and neither may fire.
  run(7);
  EXPECT_EQ(g_.COUNT.value, 1);
  EXPECT_EQ(g_.FIRE.value, 0);
  EXPECT_EQ(g_.EVALUATOR.ARMED.value, 0) << "no request";
}

// With AT_PERIOD held TRUE, each execution resets COUNT although 1 never equals the period of 5,
// and FIRE simply follows TRIGGER.
TEST_F(Gear, ForcedAtPeriodActsAsPeriodOne) {
  g_.PERIOD.value = 5;
  g_.AT_PERIOD.value = 1;
  force(g_.AT_PERIOD);
  for (IEC_BOOL trigger : {IEC_BOOL{0}, IEC_BOOL{1}, IEC_BOOL{1}, IEC_BOOL{0}}) {
    g_.TRIGGER.value = trigger;
    run();
    EXPECT_EQ(g_.COUNT.value, 0);
    EXPECT_EQ(g_.FIRE.value, trigger);
    EXPECT_EQ(g_.AT_PERIOD.value, 1);
  }
}

TEST_F(Gear, ForcedIntermediatesAreNotComputed) {
  g_.PERIOD.value = 1;
  g_.TRIGGER.value = 1;
  // Without the force, NEXT_COUNT would be 0 + 1 = 1 and match the period at once. Held at 9 it
  // does not match, and COUNT takes over the 9.
  g_.NEXT_COUNT.value = 9;
  force(g_.NEXT_COUNT);
  g_.FIRE.value = 0;
  force(g_.FIRE);
  run();
  EXPECT_EQ(g_.NEXT_COUNT.value, 9);
  EXPECT_EQ(g_.AT_PERIOD.value, 0) << "PERIOD 1 compared with the forced 9";
  EXPECT_EQ(g_.COUNT.value, 9) << "the forced value is what later steps read";
  EXPECT_EQ(g_.EVALUATOR.TRIGGER.value, 0) << "the forced FIRE";
}

TEST_F(Gear, EnFalseStopsTheCountAndTheInnerEvaluator) {
  g_.PERIOD.value = 2;
  g_.TRIGGER.value = 1;
  // Leaves COUNT at 1, halfway to the period, so any counting while EN is FALSE would be visible.
  run();
  g_.EN.value = 0;
  PYTHON_GEAR expected;
  std::memcpy(&expected, &g_, sizeof g_);  // padding included
  run(3);
  EXPECT_EQ(g_.ENO.value, 0);
  expected.ENO.value = 0;
  EXPECT_EQ(std::memcmp(&expected, &g_, sizeof g_), 0) << "nothing else changes";
  g_.EN.value = 1;
  // COUNT goes on from the 1 it kept: 1 + 1 = 2 matches the period, so the three disabled
  // executions did not count.
  run();
  EXPECT_EQ(g_.ENO.value, 1);
  EXPECT_EQ(g_.COUNT.value, 0) << "the second execution with EN TRUE hits PERIOD 2";
  EXPECT_EQ(g_.FIRE.value, 1);
}

}  // namespace
