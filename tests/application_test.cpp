// The application: cell rules, CONFIG0 with its accessors, RES0 and the two
// programs, run cycle by cycle on the test's own thread. Built twice: with the
// hand-written application, and with the same application compiled from its
// Structured Text (PLC_TEST_APP_HEADER names that one's header).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>

#include "library/cells.h"
#include "export_list.h"
#include "runtime/application.h"
#include "tests/shipped_app_support.h"
#include "tests/test_support.h"

// The library's name in its descriptor.
#ifndef PLC_TEST_APP_NAME
#define PLC_TEST_APP_NAME "plcapp"
#endif

namespace {

// ---- Views of the application by index ---------------------------------

struct Global {
  PLC_BOOL_CELL* cell;
  void (*init)(IEC_BOOL);
  IEC_BOOL (*is_forced)();
  IEC_BOOL* (*get)();
};
#define PLC_GLOBAL_ROW(n, type) Global{&CONFIG0__##n, __INIT_GLOBAL_##n, __IS_GLOBAL_##n##_FORCED, __GET_GLOBAL_##n},
const Global kGlobals[] = {PLC_CONFIG0_GLOBALS(PLC_GLOBAL_ROW)};
#undef PLC_GLOBAL_ROW
Global in(int k) { return kGlobals[k]; }
Global out(int k) { return kGlobals[16 + k]; }

#define PLC_MEMBER_ADDRESS(inst, name, type) &RES0__##inst.name,
PLC_BOOL_CELL* bit(int k) {
  static PLC_BOOL_CELL* const bits[] = {PLC_INBITINTERFACE_LOCALS(PLC_MEMBER_ADDRESS, INSTANCE0)};
  return bits[k];
}
PLC_BOOL_REF* inst0_in(int k) {
  static PLC_BOOL_REF* const refs[] = {PLC_INBITINTERFACE_EXTERNALS(PLC_MEMBER_ADDRESS, INSTANCE0)};
  return refs[k];
}
// INSTANCE1's externals: IN0..IN15, then OUT0..OUT14.
PLC_BOOL_REF* inst1_external(int i) {
  static PLC_BOOL_REF* const refs[] = {PLC_INOUTCHK_EXTERNALS(PLC_MEMBER_ADDRESS, INSTANCE1)};
  static_assert(std::size(refs) == 31);
  return refs[i];
}
PLC_BOOL_REF* inst1_in(int k) { return inst1_external(k); }
PLC_BOOL_REF* inst1_out(int k) { return inst1_external(16 + k); }
#undef PLC_MEMBER_ADDRESS

// What the debugger does: a forced value cell carries its forced value.
void force(PLC_BOOL_CELL* cell, IEC_BOOL value) {
  // This writes the cell directly, past the rule that protects forced cells, so a cell already
  // forced can be given another value. The flag is ORed in to keep a retain bit that is already
  // set.
  cell->value = value;
  cell->flags |= PLC_FLAG_FORCED;
}
// A forced bound cell points at a slot holding the forced value.
void force(PLC_BOOL_REF* ref, IEC_BOOL* slot) {
  // The binding to the global is lost here. Clearing the flag later does not bring it back, and
  // the slot must outlive every cycle that runs while the cell points at it.
  ref->value = slot;
  ref->flags |= PLC_FLAG_FORCED;
}

class Application : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clear has to come first, because config_init__ keeps the flags bytes and a force left by
    // an earlier test would survive it. Tests that loop over rows call SetUp again for the same
    // reason.
    plctest::clear_application();
    config_init__();
  }
  void TearDown() override { plctest::clear_application(); }
  void cycle(uint32_t tick = 1) { config_run__(tick); }
};

// ---- CONFIG0 and its accessors ----------------------------------------------

TEST_F(Application, AccessorsFollowTheFlagsByteAndBindToTheValueByte) {
  for (const Global& g : kGlobals) {
    EXPECT_EQ(g.get(), &g.cell->value);
    struct {
      uint8_t flags;
      // The accessor returns the masked flag, not 0 or 1: flags 0x06 give 0x02, and the retain bit
      // 0x04 alone gives 0.
      IEC_BOOL forced;
    } const rows[] = {{0x00, 0}, {0x02, 0x02}, {0x04, 0}, {0x06, 0x02}};
    for (const auto& row : rows) {
      g.cell->flags = row.flags;
      EXPECT_EQ(g.is_forced(), row.forced) << "flags " << int(row.flags);
    }
    g.cell->flags = PLC_FLAG_FORCED;
    g.init(1);
    EXPECT_EQ(g.cell->value, 1);
    EXPECT_EQ(g.cell->flags, PLC_FLAG_FORCED) << "init writes the value and keeps the flag";
  }
}

TEST_F(Application, ConfigInitResetsValuesAndKeepsFlags) {
  CONFIG0__IN3.value = 1;
  CONFIG0__IN3.flags = PLC_FLAG_FORCED;
  CONFIG0__OUT14.value = 1;
  RES0__INSTANCE1.OUT2.flags = PLC_FLAG_FORCED;
  // With a null binding in place, the later address check can pass only if init really stored the
  // pointer despite the forced flag.
  RES0__INSTANCE1.OUT2.value = nullptr;
  config_init__();
  EXPECT_EQ(CONFIG0__IN3.value, 0);
  EXPECT_EQ(CONFIG0__IN3.flags, PLC_FLAG_FORCED);
  EXPECT_EQ(CONFIG0__OUT14.value, 0);
  // A forced bound cell is re-pointed at its global and stays forced.
  EXPECT_EQ(RES0__INSTANCE1.OUT2.value, &CONFIG0__OUT2.value);
  EXPECT_EQ(RES0__INSTANCE1.OUT2.flags, PLC_FLAG_FORCED);
}

TEST_F(Application, Task0IsFalseUntilTheFirstCycleAndRunsForAnyTick) {
  EXPECT_EQ(TASK0, 0);
  for (uint32_t tick : {0u, 1u, 4294967295u}) {
    // Init puts TASK0 back to 0, so each tick value has to raise it afresh. OUT0 then proves both
    // programs ran: INSTANCE0 sets IN0 to NOT FALSE and INSTANCE1 copies that to OUT0.
    config_init__();
    EXPECT_EQ(TASK0, 0);
    cycle(tick);
    EXPECT_EQ(TASK0, 1) << "tick " << tick;
    EXPECT_EQ(CONFIG0__OUT0.value, 1) << "both programs ran at tick " << tick;
  }
}

TEST_F(Application, SecondProgramSkippedWhenTask0DropsDuringTheFirst) {
  // Bind INSTANCE0's IN0 to TASK0 itself: IN0 := NOT BIT0 then clears it.
  RES0__INSTANCE0.IN0.value = &TASK0;
  // The cycle raises TASK0 first, then NOT 1 writes 0 through the redirected binding. OUT1 would
  // have become 1 from IN1 had INSTANCE1 run, so its 0 shows that TASK0 is looked at again between
  // the programs.
  force(&RES0__INSTANCE0.BIT0, 1);
  cycle();
  EXPECT_EQ(TASK0, 0);
  EXPECT_EQ(CONFIG0__IN1.value, 1) << "INSTANCE0 ran";
  EXPECT_EQ(CONFIG0__OUT1.value, 0) << "INSTANCE1 did not";
}

// ---- INBITINTERFACE ----------------------------------------------------------

TEST_F(Application, FirstCycleWithNothingForced) {
  cycle();
  // With every BIT at FALSE, the inverted IN0 and IN1 become 1 and the copied inputs stay 0.
  for (int k = 0; k < 16; ++k) EXPECT_EQ(in(k).cell->value, k < 2 ? 1 : 0) << "IN" << k;
  for (int k = 0; k < 15; ++k) EXPECT_EQ(out(k).cell->value, k < 2 ? 1 : 0) << "OUT" << k;
  EXPECT_EQ(RES0__INSTANCE1.OR_OUT.value, 0);
}

TEST_F(Application, ForcedBitsDriveTheInputs) {
  struct Row {
    int bit;
    IEC_BOOL forced;
    IEC_BOOL input;  // the value IN<bit> gets
  } const rows[] = {
      {0, 1, 0}, {1, 1, 0}, {5, 1, 1}, {15, 1, 1},
      {3, 2, 2},  // copied byte for byte
      {1, 2, 0},  // inverted: any non-zero byte gives FALSE
      {0, 0, 1},
  };
  for (const Row& r : rows) {
    SetUp();
    force(bit(r.bit), r.forced);
    cycle();
    EXPECT_EQ(in(r.bit).cell->value, r.input) << "BIT" << r.bit << " forced to " << int(r.forced);
    // Only OUT2 to OUT13 are plain copies checked here. OUT14 carries the OR of IN14 and IN15, and
    // IN15 has no output of its own.
    if (r.bit >= 2 && r.bit <= 13) {
      EXPECT_EQ(out(r.bit).cell->value, r.input) << "copied on";
    }
  }
}

TEST_F(Application, ForcedBit16ChangesNoGlobal) {
  cycle();
  std::array<IEC_BOOL, 31> before{};
  // The baseline is taken after a full cycle, when IN0, IN1 and their outputs have already risen,
  // so a difference after the second cycle can come only from BIT16.
  for (int i = 0; i < 31; ++i) before[i] = kGlobals[i].cell->value;
  force(bit(16), 1);
  cycle();
  for (int i = 0; i < 31; ++i) EXPECT_EQ(kGlobals[i].cell->value, before[i]) << "global " << i;
}

TEST_F(Application, ForcedInputGlobalOrBoundCellIsLeftAlone) {
  IEC_BOOL slot = 0;
  for (bool force_global : {true, false}) {
    SetUp();
    for (int k = 0; k < 16; ++k) force(bit(k), 1);  // every input would change
    CONFIG0__IN4.value = 0;
    if (force_global) {
      CONFIG0__IN4.flags |= PLC_FLAG_FORCED;
    } else {
      // BIT4 is 1, so a write that got through would show up as a 1 in the slot or in the global,
      // depending on which pointer it used. Both are checked.
      force(inst0_in(4), &slot);
    }
    cycle();
    EXPECT_EQ(CONFIG0__IN4.value, 0) << (force_global ? "global" : "bound cell") << " forced";
    EXPECT_EQ(slot, 0) << "nothing is written through a forced bound cell";
    for (int k = 0; k < 16; ++k) {
      if (k != 4) {
        EXPECT_EQ(in(k).cell->value, k < 2 ? 0 : 1) << "IN" << k << " still written";
      }
    }
  }
}

TEST_F(Application, ForcedValueCellKeepsItsValueUntilUnforced) {
  // BIT0 unforced reads FALSE, so INSTANCE0 assigns TRUE to IN0 each cycle.
  CONFIG0__IN0.value = 0;
  CONFIG0__IN0.flags = PLC_FLAG_FORCED;
  for (int i = 0; i < 5; ++i) cycle();
  EXPECT_EQ(CONFIG0__IN0.value, 0);
  // The complement is computed as an int, hence the cast back to a byte. Only the forced bit is
  // cleared and a retain bit would stay.
  CONFIG0__IN0.flags &= static_cast<uint8_t>(~PLC_FLAG_FORCED);
  EXPECT_EQ(CONFIG0__IN0.value, 0) << "unforcing keeps the value";
  cycle();
  EXPECT_EQ(CONFIG0__IN0.value, 1) << "the next assignment replaces it";
}

TEST_F(Application, InitWithRetainMarksEveryCellAndKeepsForced) {
  PLC_BOOL_CELL* bits[17];
  for (int k = 0; k < 17; ++k) bits[k] = bit(k);
  bits[7]->flags = PLC_FLAG_FORCED;
  inst0_in(9)->flags = PLC_FLAG_FORCED;
  // Retain adds 0x04 to whatever flags are there, so the two cells forced above end at 0x02 | 0x04
  // = 0x06 and the rest at 0x04.
  INBITINTERFACE_init__(&RES0__INSTANCE0, 1);
  for (int k = 0; k < 17; ++k) {
    EXPECT_EQ(bits[k]->value, 0);
    EXPECT_EQ(bits[k]->flags, k == 7 ? 0x06 : 0x04) << "BIT" << k;
  }
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(inst0_in(k)->value, in(k).get());
    EXPECT_EQ(inst0_in(k)->flags, k == 9 ? 0x06 : 0x04) << "IN" << k;
  }

  INOUTCHK_init__(&RES0__INSTANCE1, 1);
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(inst1_in(k)->value, in(k).get());
    EXPECT_EQ(inst1_in(k)->flags, 0x04);
  }
  for (int k = 0; k < 15; ++k) {
    EXPECT_EQ(inst1_out(k)->value, out(k).get());
    EXPECT_EQ(inst1_out(k)->flags, 0x04);
  }
  EXPECT_EQ(RES0__INSTANCE1.OR_OUT.flags, 0x04);
  // Init without retain adds nothing and removes nothing.
  INOUTCHK_init__(&RES0__INSTANCE1, 0);
  EXPECT_EQ(RES0__INSTANCE1.OR_OUT.flags, 0x04);
}

// ---- INOUTCHK ------------------------------------------------------------------

TEST_F(Application, OrOfTheLastTwoInputs) {
  struct Row {
    // The rows with 2 tell a logical OR from a bitwise one: 2 OR 0 must store 1, whereas the plain
    // copies pass a 2 on as it is.
    IEC_BOOL bit14, bit15, or_out;
  } const rows[] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 0, 1}, {0, 2, 1}};
  for (const Row& r : rows) {
    SetUp();
    force(bit(14), r.bit14);
    force(bit(15), r.bit15);
    cycle();
    EXPECT_EQ(RES0__INSTANCE1.OR_OUT.value, r.or_out) << int(r.bit14) << " OR " << int(r.bit15);
    EXPECT_EQ(CONFIG0__OUT14.value, r.or_out);
  }
}

TEST_F(Application, InputByteReachesItsOutputUnchanged) {
  // The value 2 is used because a copy that normalised to TRUE would store 1 and still look right
  // with an input of 1.
  for (int k = 2; k < 14; ++k) force(bit(k), 2);
  cycle();
  for (int k = 2; k < 14; ++k) EXPECT_EQ(out(k).cell->value, 2) << "OUT" << k;
}

TEST_F(Application, ForcedOutputGlobalOrBoundCellKeepsItsValue) {
  IEC_BOOL slot = 0;
  for (bool force_global : {true, false}) {
    SetUp();
    for (int k = 2; k < 14; ++k) force(bit(k), 1);
    if (force_global) {
      CONFIG0__OUT3.flags |= PLC_FLAG_FORCED;
    } else {
      force(inst1_out(3), &slot);
    }
    cycle();
    EXPECT_EQ(CONFIG0__OUT3.value, 0) << (force_global ? "global" : "bound cell") << " forced";
    EXPECT_EQ(slot, 0);
    for (int k = 2; k < 14; ++k) {
      if (k != 3) {
        EXPECT_EQ(out(k).cell->value, 1) << "OUT" << k << " still written";
      }
    }
  }
}

TEST_F(Application, InputNotReadWhenItsOutputMayNotBeWritten) {
  // A null binding would crash if it were read.
  RES0__INSTANCE1.IN6.value = nullptr;
  CONFIG0__OUT6.flags |= PLC_FLAG_FORCED;
  RES0__INSTANCE1.IN15.value = nullptr;  // IN14 TRUE: IN15 must not be read either
  force(bit(14), 1);
  cycle();
  EXPECT_EQ(CONFIG0__OUT14.value, 1);
}

TEST_F(Application, ForcedBoundInputIsWhatTheProgramReads) {
  IEC_BOOL slot = 1;
  force(inst1_in(5), &slot);
  cycle();
  EXPECT_EQ(CONFIG0__IN5.value, 0) << "the global keeps its own value";
  EXPECT_EQ(CONFIG0__OUT5.value, 1);
  // Unforcing puts the binding back; the output follows the global again.
  RES0__INSTANCE1.IN5.flags &= static_cast<uint8_t>(~PLC_FLAG_FORCED);
  // Clearing the flag alone would leave the cell pointing at the slot, and OUT5 would stay 1.
  RES0__INSTANCE1.IN5.value = &CONFIG0__IN5.value;
  cycle();
  EXPECT_EQ(CONFIG0__OUT5.value, 0);
}

TEST_F(Application, ForcedOrOutDrivesOut14UnlessOut14IsForcedToo) {
  force(&RES0__INSTANCE1.OR_OUT, 1);
  cycle();
  EXPECT_EQ(RES0__INSTANCE1.OR_OUT.value, 1) << "IN14 and IN15 are FALSE, OR_OUT stays forced";
  EXPECT_EQ(CONFIG0__OUT14.value, 1);
  // OR_OUT is still forced to 1, so a write to OUT14 would turn this 0 back into 1.
  CONFIG0__OUT14.value = 0;
  CONFIG0__OUT14.flags |= PLC_FLAG_FORCED;
  cycle();
  EXPECT_EQ(CONFIG0__OUT14.value, 0);
}

// ---- The descriptor ------------------------------------------------------------

// What the runtime reads of the shipped application: its entry points, 96
// debug rows that are its cells in index order (a global's own cell, a
// program's field), no retained row, the 20 ms tick, and variables-file
// rows that name each row as the header's lists do.
TEST(Descriptor, DescribesTheShippedApplicationRowByRow) {
  const plc::Application& app = plc::application();
  EXPECT_STREQ(app.name, PLC_TEST_APP_NAME);
  EXPECT_EQ(app.config_init, &config_init__);
  EXPECT_EQ(app.config_run, &config_run__);
  EXPECT_EQ(app.default_tick_ns, 20000000u);
  EXPECT_EQ(app.retained_count, 0u);
  ASSERT_EQ(app.debug_count, static_cast<std::uint32_t>(PLC_DEBUG_INDEX_COUNT));
  struct Expected {
    const void* cell;
    std::uint32_t type;
    std::string name;
    std::string kind;
  };
#define PLC_EXPECT_GLOBAL(n, type) Expected{&CONFIG0__##n, PLC_TYPE_##type, "CONFIG0." #n, "value"},
#define PLC_EXPECT_VAR(i, n, type) Expected{&RES0__##i.n, PLC_TYPE_##type, "RES0." #i "." #n, "value"},
#define PLC_EXPECT_REF(i, n, type) \
  Expected{&RES0__##i.n, PLC_TYPE_BOUND_BASE + PLC_TYPE_##type, "RES0." #i "." #n, "bound"},
  const Expected expected[] = {PLC_DEBUG_VARIABLES(PLC_EXPECT_GLOBAL, PLC_EXPECT_VAR, PLC_EXPECT_REF)};
#undef PLC_EXPECT_GLOBAL
#undef PLC_EXPECT_VAR
#undef PLC_EXPECT_REF
  for (std::uint32_t i = 0; i < app.debug_count; ++i) {
    EXPECT_EQ(app.debug_rows[i].cell, expected[i].cell) << "index " << i;
    EXPECT_EQ(app.debug_rows[i].type, expected[i].type) << "index " << i;
    EXPECT_EQ(app.variables[i].name, expected[i].name) << "index " << i;
    EXPECT_EQ(app.variables[i].kind, expected[i].kind) << "index " << i;
    EXPECT_STREQ(app.variables[i].type, "BOOL") << "index " << i;
  }
  EXPECT_EQ(app.debug_rows[PLC_DEBUG_RES0_INSTANCE0_BIT5].cell, &RES0__INSTANCE0.BIT5);
}

// ---- The export list --------------------------------------------------------

// The globals' names in the locked export list are exactly the ones the
// globals' list generates: a global added, renamed or dropped in one place
// and not the other fails here, before the export check sees the library.
TEST(ExportList, NamesEachGlobalsCellAndAccessorsAndNoOthers) {
  // A set drops duplicates, so the size check of 4 names for each of 31 globals also catches a
  // name generated twice.
  std::set<std::string> generated;
#define PLC_GLOBAL_EXPORTS(n, type)                                                \
  generated.insert({"CONFIG0__" #n, "__INIT_GLOBAL_" #n, "__IS_GLOBAL_" #n "_FORCED", \
                    "__GET_GLOBAL_" #n});
  PLC_CONFIG0_GLOBALS(PLC_GLOBAL_EXPORTS)
#undef PLC_GLOBAL_EXPORTS
  ASSERT_EQ(generated.size(), 4u * 31u);

  std::set<std::string> listed;
  std::istringstream lines(kExportList);
  for (std::string line; std::getline(lines, line);) {
    for (const char* prefix : {"CONFIG0__", "__INIT_GLOBAL_", "__IS_GLOBAL_", "__GET_GLOBAL_"}) {
      // This is a starts-with test, and the whole line is kept, so trailing characters in the list
      // would count as a mismatch. Exports with other prefixes are ignored.
      if (line.rfind(prefix, 0) == 0) listed.insert(line);
    }
  }
  for (const std::string& name : generated) EXPECT_EQ(listed.count(name), 1u) << name << " not in exports.txt";
  for (const std::string& name : listed) EXPECT_EQ(generated.count(name), 1u) << name << " not in the globals' list";
}

// ---- Cell helpers ----------------------------------------------------------------

TEST(CellRules, WriteThroughBoundCellAsksTheGlobalOnlyWhenTheCellIsFree) {
  // Being static, the counter can be changed by lambdas that capture nothing, which can therefore
  // convert to plain function pointers. It also outlives the test, so it is set to 0 again for a
  // repeated run.
  static int asked = 0;
  asked = 0;
  IEC_BOOL target = 0;
  PLC_BOOL_REF ref{&target, 0};
  auto not_forced = []() -> IEC_BOOL { ++asked; return 0; };
  auto forced = []() -> IEC_BOOL { ++asked; return PLC_FLAG_FORCED; };
  plc::write_bound(ref, not_forced, 1);
  EXPECT_EQ(target, 1);
  EXPECT_EQ(asked, 1);
  // The cell is free, so the global is asked a second time. It answers forced, and the target
  // keeps its 1.
  plc::write_bound(ref, forced, 0);
  EXPECT_EQ(target, 1);
  ref.flags = PLC_FLAG_FORCED;
  plc::write_bound(ref, not_forced, 0);
  EXPECT_EQ(target, 1);
  EXPECT_EQ(asked, 2) << "the global is not asked while the bound cell is forced";
  EXPECT_EQ(ref.flags, PLC_FLAG_FORCED) << "a write never changes flags";
}

}  // namespace
