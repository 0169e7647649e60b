// The force list against the built library's debugger: forces alone are
// added to the registration (the earlier ones and their slots stay), a
// release or a value write rebuilds it, a value write leaves its value in
// the cell unforced, and the lists compact before the debugger's limits.
// Every check is on a buffer traced after the change.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/debug_client.h"
#include "host/force_list.h"
#include "host/library_variables.h"
#include "host/plc_binding.h"

namespace {

using namespace std::chrono_literals;
using Change = host::ForceList::Change;

class ForceListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error, file;
    ASSERT_TRUE(plc_.open(host::default_library_path(), &error)) << error;
    ASSERT_EQ(plc_.missing(host::SymbolGroup::debugger), "");
    ASSERT_TRUE(host::load_library_variables(plc_, "", &file, &vars_, &error)) << error;
    for (const host::Variable& v : vars_.rows()) {
      if (v.type == "BOOL") traces_.push_back(&v);
    }
    debug_ = std::make_unique<host::DebugClient>(plc_, vars_);
    forces_ = std::make_unique<host::ForceList>(plc_, debug_.get(), std::vector<host::Force>{}, traces_);
    *plc_.common_ticktime__ = 2000000;  // 2 ms
    ASSERT_EQ(plc_.startPLC(0, nullptr), 0);
    started_ = true;
    ASSERT_EQ(forces_->register_all(), "");
  }
  void TearDown() override {
    if (started_) {
      forces_->release_all();
      plc_.stopPLC();
      // What the stop's last cycle handed over.
      host::Sample s;
      bool fresh = false;
      std::string mismatch;
      debug_->next(&s, &fresh, &mismatch);
    }
    *plc_.common_ticktime__ = 20000000;
  }
  const host::Variable* named(const std::string& name) {
    std::string error;
    const host::Variable* v = vars_.find(name, &error);
    EXPECT_NE(v, nullptr) << error;
    return v;
  }
  // The value of `name` in the second buffer traced after now (the first
  // may come from a cycle under way at the change).
  uint64_t traced(const std::string& name) {
    const host::Variable* v = named(name);
    int fresh_ones = 0;
    host::Sample s;
    for (int tries = 0; tries < 2000 && fresh_ones < 2; ++tries) {
      bool fresh = false;
      std::string mismatch;
      if (!debug_->next(&s, &fresh, &mismatch)) break;
      EXPECT_EQ(mismatch, "");
      if (fresh) ++fresh_ones;
    }
    EXPECT_EQ(fresh_ones, 2) << "no traced cycle";
    return v != nullptr && v->index < s.values.size() && s.values[v->index] ? s.values[v->index]->bits : 99;
  }
  Change force(const std::string& name, uint8_t value) { return {Change::Kind::force, named(name), {value}}; }
  Change value(const std::string& name, uint8_t v) { return {Change::Kind::value, named(name), {v}}; }
  Change release(const std::string& name) { return {Change::Kind::release, named(name), {}}; }

  host::PlcBinding plc_;
  host::VariableTable vars_;
  std::vector<const host::Variable*> traces_;
  std::unique_ptr<host::DebugClient> debug_;
  std::unique_ptr<host::ForceList> forces_;
  bool started_ = false;
};

TEST_F(ForceListTest, ForcesAreAddedToTheRegistrationAndAReleaseRebuildsIt) {
  const std::size_t base = debug_->trace_entries();
  ASSERT_EQ(forces_->apply({force("RES0.INSTANCE0.BIT5", 1)}, "t"), "");
  EXPECT_EQ(debug_->trace_entries(), base + 1) << "one slot added, nothing registered again";
  ASSERT_EQ(forces_->apply({force("RES0.INSTANCE0.BIT6", 1), force("RES0.INSTANCE0.BIT7", 1)}, "t"), "");
  EXPECT_EQ(debug_->trace_entries(), base + 3);
  EXPECT_EQ(debug_->force_entries(), 3u);
  EXPECT_EQ(traced("CONFIG0.OUT5"), 1u);
  EXPECT_EQ(traced("CONFIG0.OUT6"), 1u) << "the earlier force stays";
  EXPECT_EQ(traced("CONFIG0.OUT7"), 1u);
  EXPECT_EQ(forces_->forced_indexes().size(), 3u);

  ASSERT_EQ(forces_->apply({release("RES0.INSTANCE0.BIT6")}, "t"), "");
  EXPECT_EQ(debug_->force_entries(), 2u) << "rebuilt with the two left";
  EXPECT_EQ(debug_->trace_entries(), base + 2);
  EXPECT_EQ(traced("CONFIG0.OUT5"), 1u);
  EXPECT_EQ(traced("CONFIG0.OUT7"), 1u);
  EXPECT_FALSE(forces_->is_forced(named("RES0.INSTANCE0.BIT6")));
}

TEST_F(ForceListTest, AValueWriteStaysInTheCellUnforcedAndLeavesAForceInPlace) {
  ASSERT_EQ(forces_->apply({value("RES0.INSTANCE0.BIT4", 1)}, "t"), "");
  EXPECT_TRUE(forces_->forced_indexes().empty()) << "a value write is no force";
  EXPECT_EQ(debug_->force_entries(), 0u);
  EXPECT_EQ(traced("CONFIG0.OUT4"), 1u);
  EXPECT_EQ(traced("CONFIG0.OUT4"), 1u) << "nothing writes BIT4: the value stays";
  ASSERT_EQ(forces_->apply({value("RES0.INSTANCE0.BIT4", 0)}, "t"), "");
  EXPECT_EQ(traced("CONFIG0.OUT4"), 0u);

  // A global the program writes: the value lasts until the program's next write.
  ASSERT_EQ(forces_->apply({value("CONFIG0.IN3", 1)}, "t"), "");
  EXPECT_EQ(traced("CONFIG0.IN3"), 0u) << "INSTANCE0 writes IN3 from BIT3 again";

  ASSERT_EQ(forces_->apply({force("RES0.INSTANCE0.BIT8", 1)}, "t"), "");
  ASSERT_EQ(forces_->apply({value("RES0.INSTANCE0.BIT8", 0), value("RES0.INSTANCE0.BIT9", 1)}, "t"), "");
  EXPECT_TRUE(forces_->is_forced(named("RES0.INSTANCE0.BIT8")));
  EXPECT_EQ(traced("CONFIG0.OUT8"), 1u) << "the force holds";
  EXPECT_EQ(traced("CONFIG0.OUT9"), 1u) << "the other value of the batch was written";
}

TEST_F(ForceListTest, ManyForcesOfOneVariableCompactBeforeTheDebuggersLimits) {
  for (int k = 0; k < 2 * PLC_FORCE_LIST_LENGTH + 10; ++k) {
    ASSERT_EQ(forces_->apply({force("RES0.INSTANCE0.BIT5", static_cast<uint8_t>(k & 1))}, "t"), "") << k;
    ASSERT_LE(debug_->force_entries(), static_cast<std::size_t>(PLC_FORCE_LIST_LENGTH));
    ASSERT_LE(debug_->trace_entries(), static_cast<std::size_t>(PLC_TRACE_LIST_LENGTH));
  }
  EXPECT_EQ(forces_->forced_indexes().size(), 1u);
  EXPECT_EQ(traced("CONFIG0.OUT5"), static_cast<uint64_t>((2 * PLC_FORCE_LIST_LENGTH + 9) & 1));
}

TEST_F(ForceListTest, ABatchBeyondTheDebuggersListsIsRefusedWhole) {
  ASSERT_EQ(forces_->apply({force("RES0.INSTANCE0.BIT2", 1)}, "t"), "");
  const std::size_t entries = debug_->trace_entries();
  // One variable more than the trace list can hold beside the traces.
  std::vector<Change> batch;
  for (const host::Variable& v : vars_.rows()) {
    if (v.type == "BOOL" && v.kind == "value") batch.push_back({Change::Kind::force, &v, {1}});
  }
  host::ForceList crowded(plc_, debug_.get(), {}, std::vector<const host::Variable*>(PLC_TRACE_LIST_LENGTH, traces_.front()));
  EXPECT_NE(crowded.apply(batch, "t"), "") << "refused before the debugger is asked";
  EXPECT_EQ(debug_->trace_entries(), entries) << "the registration was not touched";
  EXPECT_EQ(traced("CONFIG0.OUT2"), 1u);
  EXPECT_EQ(traced("CONFIG0.OUT3"), 0u) << "no force of the refused batch took effect";
}

// A force added on top of the registration takes a slot of the buffer in
// its type's width at most; a STRING's 127 bytes soon pass what one
// cycle's trace holds, and the registration is rebuilt before they would.
TEST(ForceListTraceBytes, ForcesOfAStringAddedOnTopStayWithinOneCyclesTrace) {
  const std::string shipped = host::default_library_path();
  const std::string dir = shipped.substr(0, shipped.find_last_of("\\/") + 1);
#ifdef _WIN32
  const std::string library = dir + "plcapp_typed_test.dll";
#else
  const std::string library = dir + "libplcapp_typed_test.so";
#endif
  host::PlcBinding plc;
  host::VariableTable vars;
  std::string error, file;
  ASSERT_TRUE(plc.open(library, &error)) << error;
  ASSERT_TRUE(host::load_library_variables(plc, "", &file, &vars, &error)) << error;
  std::vector<const host::Variable*> traces;
  for (const host::Variable& v : vars.rows()) traces.push_back(&v);
  const host::Variable* text = vars.find("RES0.INSTANCE2.S", &error);
  ASSERT_NE(text, nullptr) << error;
  host::DebugClient debug(plc, vars);
  host::ForceList forces(plc, &debug, {}, traces, 0);  // every trace as room allows
  *plc.common_ticktime__ = 2000000;  // 2 ms
  ASSERT_EQ(plc.startPLC(0, nullptr), 0);
  ASSERT_EQ(forces.register_all(), "");
  // 40 forces of 127 bytes at most: more than a buffer of 4095 bytes holds.
  for (int k = 0; k < 40; ++k) {
    const std::string wanted = "text " + std::to_string(k);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(host::parse_value("STRING", "'" + wanted + "'", &bytes, &error)) << error;
    ASSERT_EQ(forces.apply({Change{Change::Kind::force, text, bytes}}, "t"), "") << k;
    ASSERT_LE(debug.registered_bytes(), host::DebugClient::kTraceBytes) << k;
    // The second buffer after the change reads whole and shows the force.
    host::Sample s;
    int fresh_ones = 0;
    for (int tries = 0; tries < 2000 && fresh_ones < 2; ++tries) {
      bool fresh = false;
      std::string mismatch;
      ASSERT_TRUE(debug.next(&s, &fresh, &mismatch));
      ASSERT_EQ(mismatch, "") << "after force " << k;
      if (fresh) ++fresh_ones;
    }
    ASSERT_EQ(fresh_ones, 2) << "no traced cycle after force " << k;
    ASSERT_TRUE(s.values[text->index].has_value()) << k;
    EXPECT_EQ(s.values[text->index]->text, wanted) << k;
  }
  forces.release_all();
  plc.stopPLC();
  host::Sample s;
  bool fresh = false;
  std::string mismatch;
  debug.next(&s, &fresh, &mismatch);
  *plc.common_ticktime__ = 20000000;
}

}  // namespace
