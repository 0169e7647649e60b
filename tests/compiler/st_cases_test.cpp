// Structured Text compiled by plcc (tests/compiler/st/cases.st) and linked
// with the runtime: after six cycles every variable holds the value the
// language's rules give it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "runtime/application.h"
#include "st_cases_app.h"

namespace {

std::string text(const IEC_STRING& s) {
  return std::string(reinterpret_cast<const char*>(s.body), static_cast<std::size_t>(s.len < 0 ? 0 : s.len));
}

class CompiledCases : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogCount();
    plc::application().config_init();
    for (std::uint32_t tick = 1; tick <= 6; ++tick) plc::application().config_run(tick);
  }
};

TEST_F(CompiledCases, ArithmeticWrapsAndDividesSafely) {
  const ARITH& a = RES__ARITH0;
  EXPECT_EQ(a.WRAP8.value, -128);
  EXPECT_EQ(a.WRAPU.value, 4);
  EXPECT_EQ(a.WRAPL.value, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(a.DIVZ.value, 0);
  EXPECT_EQ(a.MODZ.value, 0);
  EXPECT_EQ(a.DIVNEG.value, -3);
  EXPECT_EQ(a.MODNEG.value, -1);
  EXPECT_EQ(a.MININT.value, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(a.PREC.value, 12);
  EXPECT_EQ(a.FOLDED.value, 12);
  EXPECT_DOUBLE_EQ(a.PW.value, 64.0);
  EXPECT_DOUBLE_EQ(a.MIXED.value, 2.5);
  EXPECT_EQ(a.WID.value, 2147483348);  // INT + DINT wraps as DINT, then widens
  EXPECT_EQ(a.CYCLES.value, 6u);
}

TEST_F(CompiledCases, BitStringsShiftAndRotate) {
  const ARITH& a = RES__ARITH0;
  EXPECT_EQ(a.BITS.value, 0x0F00);
  EXPECT_EQ(a.SHL1.value, 0x02);
  EXPECT_EQ(a.ROL1.value, 0x03);
  EXPECT_EQ(a.ROR1.value, 0x8000);
  EXPECT_EQ(a.NOTB.value, 0xF0);
  EXPECT_EQ(a.SHLOUT.value, 0);
}

TEST_F(CompiledCases, TimeAndConversions) {
  const ARITH& a = RES__ARITH0;
  EXPECT_EQ(a.TM.value, 1250000000);
  EXPECT_EQ(a.TDIV.value, 250000000);
  EXPECT_EQ(a.TNEG.value, -2000000000);
  EXPECT_EQ(a.CONV1.value, 3);     // REAL_TO_INT(2.5): half away from zero
  EXPECT_EQ(a.CONV2.value, -3);
  EXPECT_EQ(a.CONV3.value, 4464);  // 70000 wraps in 16 bits
  EXPECT_EQ(a.CONV4.value, 255);
  EXPECT_EQ(a.CONV5.value, 1);
  EXPECT_EQ(a.CONV6.value, 1500000000);  // DINT_TO_TIME counts milliseconds
  EXPECT_EQ(a.SAT.value, 127);           // saturates
  EXPECT_EQ(a.NANC.value, 0);            // NaN gives 0
}

TEST_F(CompiledCases, StandardFunctions) {
  const ARITH& a = RES__ARITH0;
  EXPECT_EQ(a.TR.value, -2);
  EXPECT_EQ(a.AB.value, 5);
  EXPECT_FLOAT_EQ(a.SQ.value, 4.0f);
  EXPECT_EQ(a.MX.value, 9);
  EXPECT_EQ(a.MN.value, -2);
  EXPECT_EQ(a.LIM.value, 100);
  EXPECT_EQ(a.SL.value, 2);
  EXPECT_EQ(a.MUX.value, 30);
  EXPECT_EQ(a.MUXLOW.value, 10);
}

TEST_F(CompiledCases, DivisionByZeroIsLoggedOncePerPlace) {
  ASSERT_EQ(GetLogCount(1), 2u);  // the / and the MOD, once each in six cycles
  char buffer[128] = {};
  std::uint32_t tick = 0, sec = 0, nsec = 0;
  ASSERT_GT(GetLogMessage(1, 0, buffer, sizeof buffer - 1, &tick, &sec, &nsec), 0u);
  EXPECT_NE(std::string(buffer).find("Arith line 19: division by zero gives 0"), std::string::npos) << buffer;
}

TEST_F(CompiledCases, LoopsAndBranches) {
  const FLOW& f = RES__FLOW0;
  EXPECT_EQ(f.SUM.value, 55);
  EXPECT_EQ(f.LOOPS.value, 116u);  // bounds at the type's limits end; an empty range runs nothing
  EXPECT_EQ(f.DOWN.value, 10741);
  EXPECT_EQ(f.LAST.value, 1);
  EXPECT_EQ(f.EX.value, 5);
  EXPECT_EQ(f.W.value, 8);
  EXPECT_EQ(f.REP.value, 3);
  EXPECT_EQ(f.NESTED.value, 3);
  EXPECT_EQ(f.C1.value, 27);
  EXPECT_EQ(f.C2.value, 610);
  EXPECT_EQ(f.C3.value, 99);
  EXPECT_EQ(f.RET.value, 1);
}

TEST_F(CompiledCases, BlocksFunctionsAndGlobals) {
  const BLOCKS& b = RES__BLOCKS0;
  EXPECT_EQ(CFG__TICK.value, 0);  // toggled six times
  EXPECT_EQ(b.CNT.value, 3);      // rising edges in cycles 1, 3 and 5
  EXPECT_EQ(b.ACC.value, 30);     // VAR_IN_OUT of a local
  EXPECT_EQ(CFG__SHARED.value, 35);  // VAR_IN_OUT of a global, from its initial 5
  EXPECT_EQ(b.C.COUNT.value, 3);
  EXPECT_EQ(b.S.value, 46);
  EXPECT_EQ(b.H.value, 12);
  EXPECT_EQ(b.L.value, 34);
  EXPECT_EQ(b.TW.value, 84);
}

TEST_F(CompiledCases, Strings) {
  const TEXTS& t = RES__TEXTS0;
  EXPECT_EQ(text(t.S.value), "it's");
  EXPECT_EQ(text(t.T.value), "abc");  // STRING[3] keeps three characters
  EXPECT_EQ(t.E.value, 1);
  EXPECT_EQ(t.LT.value, 1);
  EXPECT_EQ(text(t.N.value), "it's");
}

TEST_F(CompiledCases, AForcedCellIsNotWritten) {
  RES__ARITH0.CYCLES.flags |= PLC_FLAG_FORCED;
  RES__ARITH0.CYCLES.value = 1000;
  plc::application().config_run(7);
  EXPECT_EQ(RES__ARITH0.CYCLES.value, 1000u);
  RES__ARITH0.CYCLES.flags = 0;
}

TEST_F(CompiledCases, ASkippedWriteReadsNothingAndAndOrStopEarly) {
  GUARDS& g = RES__GUARDS0;
  EXPECT_EQ(g.ORV.value, 1);
  EXPECT_EQ(g.ANDV.value, 0);
  // SRC's binding leads nowhere: any read of it would crash. KEPT is
  // forced, so KEPT := SRC reads nothing; YES OR SRC and NO AND SRC are
  // decided by their first operands.
  IEC_BOOL* const binding = g.SRC.value;
  g.SRC.value = nullptr;
  g.KEPT.flags |= PLC_FLAG_FORCED;
  g.KEPT.value = 1;
  // A call is made even where its value is not needed: its outputs are written.
  g.HELD.flags |= PLC_FLAG_FORCED;
  g.HELD.value = 0;
  g.CALLS.value = 0;
  g.CALLS2.value = 0;
  plc::application().config_run(7);
  g.SRC.value = binding;
  EXPECT_EQ(g.KEPT.value, 1);
  EXPECT_EQ(g.ORV.value, 1);
  EXPECT_EQ(g.ANDV.value, 0);
  EXPECT_EQ(g.HELD.value, 0) << "forced";
  EXPECT_EQ(g.CALLS.value, 1) << "the call was made although HELD is forced";
  EXPECT_EQ(g.CALLS2.value, 1) << "the call was made although NO decides the AND";
  EXPECT_EQ(g.ANDCALL.value, 0);
  g.KEPT.flags = 0;
  g.HELD.flags = 0;
}

// The lists the header gives hosts, each variable once.
TEST(CompiledHeader, ListsNameEachVariableOnce) {
  std::string globals, locals, externals;
#define PLC_NAME_GLOBAL(name, type) globals += #name "/" #type " ";
#define PLC_NAME_MEMBER(inst, name, type) locals += #inst "." #name "/" #type " ";
#define PLC_NAME_EXTERNAL(inst, name, type) externals += #inst "." #name "/" #type " ";
  PLC_CFG_GLOBALS(PLC_NAME_GLOBAL)
  PLC_GUARDS_LOCALS(PLC_NAME_MEMBER, G)
  PLC_GUARDS_EXTERNALS(PLC_NAME_EXTERNAL, G)
  EXPECT_EQ(globals, "TICK/BOOL SHARED/DINT SRC/BOOL ");
  EXPECT_EQ(locals, "G.KEPT/BOOL G.ORV/BOOL G.ANDV/BOOL G.YES/BOOL G.NO/BOOL G.HELD/BOOL G.CALLS/DINT G.ANDCALL/BOOL G.CALLS2/DINT ");
  EXPECT_EQ(externals, "G.SRC/BOOL ");
  int rows = 0;
#define PLC_COUNT_ROW(...) ++rows;
  PLC_DEBUG_VARIABLES(PLC_COUNT_ROW, PLC_COUNT_ROW, PLC_COUNT_ROW)
  EXPECT_EQ(rows, PLC_DEBUG_INDEX_COUNT);
#undef PLC_NAME_GLOBAL
#undef PLC_NAME_MEMBER
#undef PLC_NAME_EXTERNAL
#undef PLC_COUNT_ROW
}

TEST(CompiledDescriptor, RowsFollowDeclarationOrder) {
  const plc::Application& app = plc::application();
  ASSERT_EQ(app.debug_count, static_cast<std::uint32_t>(PLC_DEBUG_INDEX_COUNT));
  EXPECT_STREQ(app.variables[PLC_DEBUG_CFG_TICK].name, "CFG.TICK");
  EXPECT_STREQ(app.variables[PLC_DEBUG_CFG_SHARED].name, "CFG.SHARED");
  EXPECT_STREQ(app.variables[PLC_DEBUG_RES_ARITH0_WRAP8].name, "RES.ARITH0.WRAP8");
  EXPECT_EQ(app.debug_rows[PLC_DEBUG_RES_ARITH0_WRAP8].cell, static_cast<void*>(&RES__ARITH0.WRAP8));
  EXPECT_EQ(app.debug_rows[PLC_DEBUG_RES_ARITH0_WRAP8].type, PLC_TYPE_SINT);
  // A block instance's members follow in its own declaration order.
  EXPECT_STREQ(app.variables[PLC_DEBUG_RES_BLOCKS0_C_E_Q].name, "RES.BLOCKS0.C.E.Q");
  EXPECT_EQ(PLC_DEBUG_RES_BLOCKS0_C_E_Q, PLC_DEBUG_RES_BLOCKS0_C_E_CLK + 1);
  // Externals are bound rows.
  EXPECT_STREQ(app.variables[PLC_DEBUG_RES_BLOCKS0_TICK].kind, "bound");
  EXPECT_EQ(app.debug_rows[PLC_DEBUG_RES_BLOCKS0_TICK].type, PLC_TYPE_BOUND_BASE + PLC_TYPE_BOOL);
  EXPECT_EQ(app.default_tick_ns, 10000000u);
}

}  // namespace
