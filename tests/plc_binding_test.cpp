// The hosts' binding of the library: every row of its table fills its own
// member, groups report what is missing, and the built library has every
// symbol the table names.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "host/plc_binding.h"

namespace {

// A fake library: every name of the table at its own address, except `absent`.
struct FakeLibrary {
  // A map keeps its elements in place as others are added, so an address handed out by lookup()
  // stays good while the fake lives. Only the addresses matter; the stored zeros are never read.
  std::map<std::string, int> storage;
  explicit FakeLibrary(const std::string& absent = "") {
    for (const host::SymbolEntry& e : host::symbol_table()) {
      if (e.name != absent) storage[e.name] = 0;
    }
  }
  // The returned function holds `this`, so the fake must outlive it. It uses find() because
  // operator[] would insert an absent name and hand back an address instead of null.
  host::SymbolLookup lookup() {
    return [this](const char* name) -> void* {
      auto it = storage.find(name);
      return it == storage.end() ? nullptr : &it->second;
    };
  }
};

TEST(PlcBinding, EachTableRowFillsItsOwnMemberWithTheAddressOfItsName) {
  FakeLibrary fake;
  host::PlcBinding plc;
  plc.bind("fake.so", fake.lookup());
  std::set<std::string> names;
  for (const host::SymbolEntry& e : host::symbol_table()) {
    // insert().second is false for a repeated name. The fake gives both rows the same address, so
    // the bound() check alone would not show the repeat.
    EXPECT_TRUE(names.insert(e.name).second) << e.name << " is listed twice";
    EXPECT_TRUE(e.bound(plc)) << e.name;
  }
  // A few members read back by type: the address of their own name, no other.
  EXPECT_EQ(reinterpret_cast<void*>(plc.startPLC), &fake.storage["startPLC"]);
  // Function pointers need reinterpret_cast to become void*, while the data pointers below convert
  // with static_cast.
  EXPECT_EQ(reinterpret_cast<void*>(plc.stopPLC), &fake.storage["stopPLC"]);
  EXPECT_EQ(static_cast<void*>(plc.__tick), &fake.storage["__tick"]);
  EXPECT_EQ(static_cast<void*>(plc.common_ticktime__), &fake.storage["common_ticktime__"]);
  EXPECT_EQ(reinterpret_cast<void*>(plc.GetDebugData), &fake.storage["GetDebugData"]);
  EXPECT_EQ(static_cast<void*>(plc.PLC_ID), &fake.storage["PLC_ID"]);
  for (auto group : {host::SymbolGroup::required, host::SymbolGroup::debugger,
                     host::SymbolGroup::log_reading, host::SymbolGroup::optional}) {
    EXPECT_TRUE(plc.has(group));
  }
}

TEST(PlcBinding, AMissingSymbolIsNamedByItsGroupAndLeavesTheOthersBound) {
  for (const host::SymbolEntry& absent : host::symbol_table()) {
    FakeLibrary fake(absent.name);
    host::PlcBinding plc;
    plc.bind("fake.so", fake.lookup());
    EXPECT_FALSE(absent.bound(plc)) << absent.name;
    for (const host::SymbolEntry& e : host::symbol_table()) {
      // Rows are told apart by address, which relies on each symbol_table() call giving the same
      // objects, not a copy.
      if (&e != &absent) {
        EXPECT_TRUE(e.bound(plc)) << e.name << " without " << absent.name;
      }
    }
    for (auto group : {host::SymbolGroup::required, host::SymbolGroup::debugger,
                       host::SymbolGroup::log_reading, host::SymbolGroup::optional}) {
      // With a row of the debugger group absent, missing(debugger) must be exactly that row's
      // name, and the other three groups must report nothing.
      EXPECT_EQ(plc.missing(group), group == absent.group ? absent.name : "") << absent.name;
    }
  }
}

TEST(PlcBinding, NamesTheLibraryInItsMessages) {
  FakeLibrary fake;
  host::PlcBinding plc;
  plc.bind("/x/libplc.so", fake.lookup());
  EXPECT_EQ(plc.no_symbol("align_tick"), "the library '/x/libplc.so' has no symbol 'align_tick'");
  EXPECT_EQ(plc.path(), "/x/libplc.so");
}

TEST(PlcBinding, TheBuiltLibraryHasEverySymbolTheTableNames) {
  host::PlcBinding plc;
  std::string error;
  // Stops the test on failure, since the lookups below need an open library.
  ASSERT_TRUE(plc.open(host::default_library_path(), &error)) << error;
  for (const host::SymbolEntry& e : host::symbol_table()) EXPECT_TRUE(e.bound(plc)) << e.name;
  EXPECT_EQ(plc.symbol("no_such_symbol_anywhere"), nullptr);
  EXPECT_NE(plc.symbol("CONFIG0__IN0"), nullptr) << "other names are found on demand";
}

TEST(PlcBinding, AFileThatIsNoLibraryIsRefusedWithTheLoadersReason) {
  host::PlcBinding plc;
  std::string error;
  EXPECT_FALSE(plc.open("no-such-library.bin", &error));
  // Only the presence of a reason is checked, because the loader's wording differs between
  // platforms.
  EXPECT_FALSE(error.empty());
}

}  // namespace
