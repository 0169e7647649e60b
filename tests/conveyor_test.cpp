// The second application, libconveyor / conveyor.dll, as a host runs it:
// built from the same runtime with one line, its variables file lists one
// variable of every elementary type and agrees with the library's debug
// table row by row, its belt runs and is driven through the debugger with
// values of several types, its LOGGER logs, and its retained instance's
// values of every type come back after a restart from the retain file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "application/conveyor/totals.h"
#include "host/library_loader.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string library_dir() {
  const std::string shipped = host::default_library_path();
  // The separator is kept, so callers append a bare file name. Without one, npos + 1 wraps to 0
  // and the result is empty, which means the working folder.
  return shipped.substr(0, shipped.find_last_of("\\/") + 1);
}

// The condition is tested before the deadline, so one that holds at the first look succeeds even
// with a limit of zero. It runs on the calling thread about once a millisecond, so it must be
// cheap and safe to repeat.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

template <class T>
T relaxed(T& object) {
  // Gives one untorn read of a cell while the cycle thread runs. It orders nothing else, so two
  // such reads may come from different cycles.
  return std::atomic_ref<T>(object).load(std::memory_order_relaxed);
}

// Every elementary type: its name as the variables file gives it, its code, its width.
struct TypeInfo {
  const char* name;
  uint32_t code;
  size_t width;
};
#define CONVEYOR_TEST_TYPE(name, code, width) TypeInfo{#name, code, width},
// Built from the header's own type list, so a type added there is looked up here and also raises
// the number of types the variables file must show.
const TypeInfo kTypes[] = {PLC_TYPES(CONVEYOR_TEST_TYPE)};
#undef CONVEYOR_TEST_TYPE
// Returns null for an unknown name. The pointer is into the constant table, so it never expires.
const TypeInfo* type_named(const std::string& name) {
  for (const TypeInfo& t : kTypes) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

struct Row {
  int index;
  std::string name, kind, type;
};
// Drops the header line and keeps the first four comma-separated fields, ignoring the rest of the
// line. A file that cannot be opened gives no rows, which the caller's size check catches; an
// index that is not a number makes stoi throw.
std::vector<Row> read_variables(const std::string& path) {
  std::ifstream in(path);
  std::vector<Row> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Row r;
    std::string index;
    std::getline(fields, index, ',');
    std::getline(fields, r.name, ',');
    std::getline(fields, r.kind, ',');
    std::getline(fields, r.type, ',');
    r.index = std::stoi(index);
    rows.push_back(r);
  }
  return rows;
}

// The library's row callback takes no context argument, so gather finds its vector through this
// pointer. It must be set before the walk and is thread_local, so the callback has to run on the
// thread that set it.
thread_local std::vector<PLC_DEBUG_VARIABLE>* g_rows = nullptr;
void gather(const PLC_DEBUG_VARIABLE* row) { g_rows->push_back(*row); }

// Every pointer below leads into the loaded library and is valid only while lib holds it. Call
// open first and use the members only if it returned true.
struct Conveyor {
  std::unique_ptr<host::Library> lib;
  int32_t (*start)(int32_t, char**) = nullptr;
  int32_t (*stop)() = nullptr;
  int32_t (*suspend_debug)(int32_t) = nullptr;
  int32_t (*resume_debug)() = nullptr;
  int32_t (*register_variable)(int32_t, void*) = nullptr;
  void (*reset_variables)() = nullptr;
  int32_t (*get_debug_data)(uint32_t*, uint32_t*, void**) = nullptr;
  void (*free_debug_data)() = nullptr;
  void (*for_each_variable)(void (*)(const PLC_DEBUG_VARIABLE*)) = nullptr;
  uint32_t (*log_count)(uint8_t) = nullptr;
  uint32_t (*get_log_message)(uint8_t, uint32_t, char*, uint32_t, uint32_t*, uint32_t*, uint32_t*) = nullptr;
  uint64_t* ticktime = nullptr;
  PLC_DINT_CELL* parts = nullptr;
  PLC_WORD_CELL* alarms = nullptr;
  PLC_REAL_CELL* speed = nullptr;
  PLC_STRING_CELL* message = nullptr;
  TOTALS* totals = nullptr;
  BELT* belt = nullptr;

  bool open(std::string* error) {
    lib = host::Library::open(library_dir() + PLC_CONVEYOR_LIBRARY, error);
    if (!lib) return false;
    start = lib->get<int32_t(int32_t, char**)>("startPLC");
    stop = lib->get<int32_t()>("stopPLC");
    suspend_debug = lib->get<int32_t(int32_t)>("suspendDebug");
    resume_debug = lib->get<int32_t()>("resumeDebug");
    register_variable = lib->get<int32_t(int32_t, void*)>("RegisterDebugVariable");
    reset_variables = lib->get<void()>("ResetDebugVariables");
    get_debug_data = lib->get<int32_t(uint32_t*, uint32_t*, void**)>("GetDebugData");
    free_debug_data = lib->get<void()>("FreeDebugData");
    for_each_variable = lib->get<void(void (*)(const PLC_DEBUG_VARIABLE*))>("__for_each_variable_do");
    log_count = lib->get<uint32_t(uint8_t)>("GetLogCount");
    get_log_message =
        lib->get<uint32_t(uint8_t, uint32_t, char*, uint32_t, uint32_t*, uint32_t*, uint32_t*)>("GetLogMessage");
    ticktime = lib->get<uint64_t>("common_ticktime__");
    parts = lib->get<PLC_DINT_CELL>("PLANT__PARTS");
    alarms = lib->get<PLC_WORD_CELL>("PLANT__ALARMS");
    speed = lib->get<PLC_REAL_CELL>("PLANT__SPEED");
    message = lib->get<PLC_STRING_CELL>("PLANT__MESSAGE");
    totals = lib->get<TOTALS>("LINE__TOTALS0");
    belt = lib->get<BELT>("LINE__BELT0");
    // One missing symbol fails the whole open, so the tests need no null checks of their own.
    return start && stop && suspend_debug && resume_debug && register_variable && reset_variables &&
           get_debug_data && free_debug_data && for_each_variable && log_count && get_log_message && ticktime &&
           parts && alarms && speed && message && totals && belt;
  }

  // Registers each (index, force or null) between suspendDebug(0) and resumeDebug.
  bool debug(const std::vector<std::pair<int32_t, const void*>>& registrations) {
    // If suspending fails, nothing was changed and there is nothing to resume. Past this point
    // resume_debug runs whatever happens: after a failed registration the && skips the remaining
    // ones, but the call still resumes and reports false.
    if (suspend_debug(0) != 0) return false;
    // The list starts afresh on each call, so a caller names everything it wants registered,
    // including what an earlier call already named.
    reset_variables();
    bool ok = true;
    for (const auto& [index, force] : registrations) {
      // The library's signature takes a plain void*, hence the cast. Null registers the variable
      // for tracing without a force.
      ok = ok && register_variable(index, const_cast<void*>(force)) == 0;
    }
    resume_debug();
    return ok;
  }
};

class ConveyorApp : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    home_ = fs::current_path();
    // The test's name and the clock count keep folders apart, so a retain file left by another run
    // is not picked up as saved state.
    dir_ = fs::temp_directory_path() /
           ("plc_conveyor_" + std::string(info->name()) + "_" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
    std::string error;
    ASSERT_TRUE(plc_.open(&error)) << error;
  }
  void TearDown() override {
    // Unloads the library before its working folder is removed; the other pointers in plc_ dangle
    // from here. The folder is left before it is deleted, since Windows refuses to delete the
    // current one.
    plc_.lib.reset();
    fs::current_path(home_);
    std::error_code ignored;
    // The error_code overload does not throw on a file system error, so a leftover folder does not
    // fail the test.
    fs::remove_all(dir_, ignored);
  }
  Conveyor plc_;
  fs::path home_, dir_;
};

TEST_F(ConveyorApp, VariablesFileListsEveryTypeAndMatchesTheDebugTableRowByRow) {
  const std::vector<Row> rows = read_variables(library_dir() + "conveyor-variables.csv");
  ASSERT_EQ(rows.size(), static_cast<size_t>(PLC_CONVEYOR_INDEX_COUNT));
  std::vector<PLC_DEBUG_VARIABLE> table;
  g_rows = &table;
  plc_.for_each_variable(gather);
  g_rows = nullptr;
  // Must be an assertion that stops the test: the loop below indexes the table with numbers read
  // from the file.
  ASSERT_EQ(table.size(), rows.size());

  std::set<std::string> types, bound_types;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const TypeInfo* t = type_named(r.type);
    ASSERT_NE(t, nullptr) << "a type the header names";
    // A bound row has its type's code shifted up by the base, so the same type gives two different
    // codes depending on the kind.
    EXPECT_EQ(table[r.index].type, t->code + (r.kind == "bound" ? PLC_TYPE_BOUND_BASE : 0u));
    (r.kind == "bound" ? bound_types : types).insert(r.type);
    // A global's row is its own exported cell; an instance's lies in its instance.
    const auto dot = r.name.find('.');
    const auto second = r.name.find('.', dot + 1);
    // LINE.TOTALS0.T_STRING has dots at 4 and 12, so 7 characters follow the first dot and the
    // symbol is LINE__TOTALS0. PLANT.RUN has no second dot: the count becomes huge, substr stops
    // at the end of the name, and the symbol is PLANT__RUN.
    const std::string symbol = r.name.substr(0, dot) + "__" + r.name.substr(dot + 1, second - dot - 1);
    auto* cell = static_cast<const uint8_t*>(plc_.lib->get<uint8_t>(symbol.c_str()));
    ASSERT_NE(cell, nullptr) << symbol;
    if (second == std::string::npos) {
      EXPECT_EQ(table[r.index].cell, cell);
    } else {
      // Only the lower bound is checked, because the exported symbol gives the instance's start
      // but not its size.
      EXPECT_GE(static_cast<const uint8_t*>(table[r.index].cell), cell);
    }
  }
  EXPECT_EQ(types.size(), std::size(kTypes)) << "a value cell of every elementary type";
  EXPECT_GE(bound_types.size(), 5u) << "bound cells to globals of several types";
  EXPECT_EQ(rows.front().name, "PLANT.RUN");
  EXPECT_EQ(rows[PLC_CONVEYOR_LINE_TOTALS0_T_STRING].name, "LINE.TOTALS0.T_STRING");
}

TEST_F(ConveyorApp, TheBeltRunsWhenForcedAndItsLoggerLogsAJam) {
  EXPECT_EQ(*plc_.ticktime, 10000000u) << "the application's own default tick";
  *plc_.ticktime = 2000000;  // 2 ms: parts come quickly
  ASSERT_EQ(plc_.start(0, nullptr), 0);
  const std::string ready(reinterpret_cast<const char*>(plc_.message->value.body), 5);
  EXPECT_EQ(ready, "ready");

  // RUN (BOOL) forced TRUE, SPEED_SET (INT) 2000 mm/s, RAMP (TIME) 10 ms;
  // traced too: SPEED (REAL), PARTS (DINT), the belt's bound SPEED_SET.
  // Every registered variable is traced, in registration order: RUN at 0,
  // SPEED_SET 1, RAMP 3, SPEED 11, PARTS 15, the belt's SPEED_SET 19.
  const IEC_BOOL on = 1;
  // Forces are passed as void*, so the compiler cannot check them: each local must have exactly
  // the type of the variable it forces.
  const IEC_INT fast = 2000;
  const IEC_TIME ramp = 10000000;
  ASSERT_TRUE(plc_.debug({{PLC_CONVEYOR_PLANT_RUN, &on},
                          {PLC_CONVEYOR_PLANT_SPEED_SET, &fast},
                          {PLC_CONVEYOR_PLANT_RAMP, &ramp},
                          {PLC_CONVEYOR_PLANT_SPEED, nullptr},
                          {PLC_CONVEYOR_PLANT_PARTS, nullptr},
                          {PLC_CONVEYOR_LINE_BELT0_SPEED_SET, nullptr}}));
  bool full_speed = false;
  for (int buffers = 0; buffers < 500 && !full_speed; ++buffers) {
    uint32_t tick = 0, size = 0;
    void* buffer = nullptr;
    ASSERT_EQ(plc_.get_debug_data(&tick, &size, &buffer), 0);
    // The values are packed without padding, 21 bytes in all. RAMP's 8 bytes start at offset 3, so
    // the fields are copied out with memcpy and not read through cast pointers.
    ASSERT_EQ(size, 1u + 2 + 8 + 4 + 4 + 2);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    int16_t set, seen_by_belt;
    int64_t traced_ramp;
    float speed;
    std::memcpy(&set, bytes + 1, 2);
    std::memcpy(&traced_ramp, bytes + 3, 8);
    std::memcpy(&speed, bytes + 11, 4);
    std::memcpy(&seen_by_belt, bytes + 19, 2);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(set, fast);
    EXPECT_EQ(traced_ramp, ramp);
    EXPECT_EQ(seen_by_belt, fast) << "the belt reads the forced global through its bound cell";
    // An exact comparison works because the ramp is expected to end on the set speed itself, and
    // 2000 is exact in a float. Buffers from during the ramp just keep the loop going.
    full_speed = speed == 2000.0f;
    // Each buffer is handed back before the next is asked for; its bytes are not touched after
    // this.
    plc_.free_debug_data();
  }
  EXPECT_TRUE(full_speed) << "the ramp reached the set speed";
  ASSERT_TRUE(wait_until([&] { return relaxed(plc_.parts->value) >= 3; })) << "parts delivered";

  // Messages are numbered from 0, so the count before the jam is also the index of the next
  // warning. With 2 logged already, the jam's record is number 2.
  const uint32_t warnings = plc_.log_count(PLC_LOG_LEVEL_WARNING);
  // This replaces the earlier registrations, so RUN is named again to stay forced while JAM is
  // added.
  ASSERT_TRUE(plc_.debug({{PLC_CONVEYOR_PLANT_RUN, &on}, {PLC_CONVEYOR_PLANT_JAM, &on}}));
  ASSERT_TRUE(wait_until([&] { return (relaxed(plc_.alarms->value) & 1u) != 0; })) << "ALARMS bit 0";
  ASSERT_TRUE(wait_until([&] { return plc_.log_count(PLC_LOG_LEVEL_WARNING) > warnings; }));
  // The count moves when the record is claimed; it reads as found once written.
  char text[64] = {};
  uint32_t length = 0;
  ASSERT_TRUE(wait_until([&] {
    length = plc_.get_log_message(PLC_LOG_LEVEL_WARNING, warnings, text, sizeof text, nullptr, nullptr, nullptr);
    return length > 0;
  }));
  EXPECT_EQ(std::string(text, length), "conveyor jammed");
  const int32_t parts = relaxed(plc_.parts->value);
  // At the 2 ms tick this is about 25 cycles, time for a belt still at 2000 mm/s to move some 100
  // mm.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(relaxed(plc_.parts->value), parts) << "a jammed belt delivers nothing";
  EXPECT_EQ(relaxed(plc_.speed->value), 0.0f);
  EXPECT_NE(plc_.stop(), 0);
  *plc_.ticktime = 10000000;
}

TEST_F(ConveyorApp, RetainedValuesOfEveryTypeSurviveARestart) {
  // The reference stays good across the restart, because the library remains loaded and only stop
  // and start are called.
  TOTALS& t = *plc_.totals;
  *plc_.ticktime = 1000000;
  ASSERT_EQ(plc_.start(0, nullptr), 0);
  ASSERT_TRUE(wait_until([&] { return relaxed(t.RAN) > 20; }));
  EXPECT_EQ(relaxed(t.RESTORED), 0);
  EXPECT_EQ(relaxed(t.RESTORED_OK), 1) << "no file: every value at its default";
  EXPECT_NE(plc_.stop(), 0);
  // Read after stop, when the count no longer moves; it is the value the second run must find.
  const uint32_t at_stop = t.CYCLES.value;
  ASSERT_GT(at_stop, 20u);

  // The file holds the retained data of every type: its widths add up.
  size_t data = 0;
// Adds the width of each of the instance's members, looked up by its type's name. The name must be
// in kTypes, as the null result is not checked here.
#define CONVEYOR_TEST_WIDTH(inst, name, type) data += type_named(#type)->width;
  PLC_TOTALS_LOCALS(CONVEYOR_TEST_WIDTH, TOTALS0)
#undef CONVEYOR_TEST_WIDTH
  EXPECT_EQ(fs::file_size("retain_buffer_file"), 12 + data);

  ASSERT_EQ(plc_.start(0, nullptr), 0);
  ASSERT_TRUE(wait_until([&] { return relaxed(t.RAN) > 3; }));
  EXPECT_NE(plc_.stop(), 0);
  EXPECT_EQ(t.RESTORED, static_cast<int64_t>(at_stop)) << "the restart found the values saved at stop";
  EXPECT_EQ(t.RESTORED_OK, 1) << "every restored value is the one saved for that count";
  // The expected values are computed from the cycle count alone, so the count reached after the
  // restart is enough to rebuild them, and floating-point ones can be compared exactly.
  const conveyor::Totals now = conveyor::totals_for(t.CYCLES.value);
  EXPECT_EQ(t.T_LREAL.value, now.t_lreal);
  EXPECT_EQ(t.T_TIME.value, now.t_time);
  // RAN starts again with each run while CYCLES carries on: 25 at stop and 4 since make 29.
  EXPECT_EQ(t.CYCLES.value, at_stop + t.RAN);
  EXPECT_EQ(t.CYCLES.flags & PLC_FLAG_RETAIN, PLC_FLAG_RETAIN) << "a retained instance's cells";
  EXPECT_EQ(plc_.belt->MOVING.flags & PLC_FLAG_RETAIN, 0) << "the belt is not retained";
  *plc_.ticktime = 10000000;
}

}  // namespace
