// The live view's groups and keys come from the variables file alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/live_layout.h"
#include "host/plc_binding.h"

namespace {

// Checks how a variable table becomes the live view's lamp groups, key bindings and help line.
// Each test loads a table from a file or from CSV rows, passes it to lamp_groups, and feeds the
// resulting groups to key_bindings and keys_line. The table must outlive the groups and bindings,
// since bindings lead back to its variables. The inputs are the shipped file, an unrelated
// application's names, and more variables than there are keys.
host::VariableTable parse(const std::string& rows) {
  host::VariableTable table;
  std::string error;
  EXPECT_TRUE(table.parse("index,name,kind,type\n" + rows, &error)) << error;
  return table;
}

// Joins heading and lamp count, so one vector comparison checks group order, naming and size
// together.
std::vector<std::string> headings(const std::vector<host::LampGroup>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.heading + " x" + std::to_string(g.lamps.size()));
  return out;
}

TEST(LiveLayout, TheShippedFileGivesTheProgramsGroupsFirstThenTheGlobals) {
  host::VariableTable table;
  std::string error;
  ASSERT_TRUE(table.load(host::variables_path_for(host::default_library_path()), &error)) << error;
  const auto groups = host::lamp_groups(table);
  EXPECT_EQ(headings(groups),
            (std::vector<std::string>{"RES0.INSTANCE0.BIT0..BIT16 x17", "RES0.INSTANCE1.OR_OUT x1",
                                      "CONFIG0.IN0..IN15 x16", "CONFIG0.OUT0..OUT14 x15"}));
  // Only the first group gets keys: its 17 lamps use ten digits and then a to g, and the later
  // groups add nothing to the line.
  EXPECT_EQ(host::keys_line(groups), "keys: 0-9 a-g toggle BIT0..BIT16   = force a value   x release all forces   q quit");
}

TEST(LiveLayout, AnotherApplicationsVariablesNeedNoChange) {
  const auto table = parse(
      "0,PLANT.PUMP1,value,BOOL\n1,PLANT.PUMP2,value,BOOL\n2,PLANT.LEVEL,value,BOOL\n"
      "3,CELL.MIXER.VALVE1,value,BOOL\n4,CELL.MIXER.VALVE2,value,BOOL\n5,CELL.MIXER.PUMP1,bound,BOOL\n"
      "6,CELL.MIXER.VALVE3,value,BOOL\n");
  const auto groups = host::lamp_groups(table);
  // CELL.MIXER comes first although its rows follow PLANT's. The bound row at index 5 does not
  // split VALVE1..VALVE3.
  EXPECT_EQ(headings(groups), (std::vector<std::string>{"CELL.MIXER.VALVE1..VALVE3 x3", "PLANT.PUMP1..PUMP2 x2",
                                                        "PLANT.LEVEL x1"}))
      << "bound cells are left out; a group gathers its stem across the file";
  const auto bindings = host::key_bindings(groups);
  struct Case {
    int key;
    host::LiveAction action;
    const char* variable;  // toggle_force: whose
  };
  const Case cases[] = {
      {'0', host::LiveAction::toggle_force, "CELL.MIXER.VALVE1"},
      {'2', host::LiveAction::toggle_force, "CELL.MIXER.VALVE3"},
      {'q', host::LiveAction::quit, nullptr},
      {'Q', host::LiveAction::quit, nullptr},
      {'x', host::LiveAction::release_all, nullptr},
      {'X', host::LiveAction::release_all, nullptr},
      {'#', host::LiveAction::toggle_secrets, nullptr},
  };
  for (const Case& c : cases) {
    const host::KeyBinding* b = host::find_binding(bindings, c.key);
    ASSERT_NE(b, nullptr) << static_cast<char>(c.key);
    EXPECT_EQ(b->action, c.action) << static_cast<char>(c.key);
    if (c.variable != nullptr) {
      EXPECT_EQ(b->variable->name, c.variable);
    }
  }
  // Three lamps use keys 0 to 2, so '3' is the first free one. The int{} casts give the list a
  // single element type, which its deduction needs.
  for (int unbound : {int{'3'}, int{'a'}, int{'A'}, -1, int{' '}}) {
    EXPECT_EQ(host::find_binding(bindings, unbound), nullptr) << unbound;
  }
  EXPECT_EQ(host::keys_line(groups), "keys: 0-2 toggle VALVE1..VALVE3   = force a value   x release all forces   q quit");
}

TEST(LiveLayout, ToggleKeysSkipQAndXAndTakeBothCases) {
  std::string rows;
  // Forty lamps exceed the 34 toggle keys, so B34 to B39 get none.
  for (int i = 0; i < 40; ++i) rows += std::to_string(i) + ",RES.P.B" + std::to_string(i) + ",value,BOOL\n";
  const host::VariableTable table = parse(rows);  // the groups point into it
  const auto groups = host::lamp_groups(table);
  ASSERT_EQ(groups.size(), 1u);
  const auto bindings = host::key_bindings(groups);
  const std::string keys = "0123456789abcdefghijklmnoprstuvwyz";  // 34: the rest have no key
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Digits come back from toupper unchanged and are simply checked twice. For letters, position
    // i skips q: 'p' is B25 and 'r' is B26.
    for (int key : {static_cast<int>(keys[i]), std::toupper(static_cast<unsigned char>(keys[i]))}) {
      const host::KeyBinding* b = host::find_binding(bindings, key);
      ASSERT_NE(b, nullptr) << static_cast<char>(key);
      ASSERT_EQ(b->action, host::LiveAction::toggle_force);
      EXPECT_EQ(b->variable->name, "RES.P.B" + std::to_string(i)) << static_cast<char>(key);
    }
  }
  EXPECT_EQ(host::find_binding(bindings, 'q')->action, host::LiveAction::quit);
  EXPECT_EQ(host::find_binding(bindings, 'x')->action, host::LiveAction::release_all);
  // The ranges break where q and x are reserved, and the line ends at B33, the last lamp with a
  // key.
  EXPECT_EQ(host::keys_line(groups),
            "keys: 0-9 a-p r-w y-z toggle B0..B33   = force a value   x release all forces   q quit");
}

}  // namespace
