// The Modbus map comes from the variables file alone, and every request is
// answered from the one snapshot it is given: the values of that snapshot's
// cycle, or an exception with nothing read or asked for.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "host/modbus_map.h"
#include "host/plc_binding.h"
#include "host/web_server.h"

namespace {

using host::ModbusAnswer;
using host::ModbusMap;
using host::ModbusTable;

// The load is checked with EXPECT rather than ASSERT because a function that returns a value
// cannot use ASSERT. After a failed load the caller still gets a table, and the tests that follow
// report their own mismatches on top of this one.
host::VariableTable shipped() {
  host::VariableTable table;
  std::string error;
  EXPECT_TRUE(table.load(host::variables_path_for(host::default_library_path()), &error)) << error;
  return table;
}

// Keeps the order of the list it is given, so comparing the result with an expected vector checks
// which address each variable gets as well as which variables are mapped.
std::vector<std::string> names(const std::vector<const host::Variable*>& vars) {
  std::vector<std::string> out;
  for (const host::Variable* v : vars) out.push_back(v->name);
  return out;
}

// A traced cycle whose every value the test knows: index i holds bit i of
// `pattern` (taken modulo 64), except `untraced`.
host::Snapshot snapshot_of(std::size_t rows, uint64_t pattern, int untraced = -1) {
  host::Snapshot s;
  s.samples = 7;
  // The two halves differ, so swapped words would show: the register test expects 0x5678 first and
  // then 0x1234.
  s.sample.tick = 0x12345678;
  for (std::size_t i = 0; i < rows; ++i) {
    // The default of -1 equals no row, so every row gets a value unless the caller names one.
    if (static_cast<int>(i) == untraced) {
      // An empty entry is pushed instead of skipping the row. The position in `values` is the
      // debug index, so leaving one out would shift every later variable.
      s.sample.values.push_back(std::nullopt);
    } else {
      // The modulo keeps the shift below 64, since a larger one is undefined for a 64-bit value.
      // Index 94 therefore repeats bit 30 of the pattern.
      s.sample.values.push_back((pattern >> (i % 64)) & 1);
    }
  }
  return s;
}

TEST(ModbusMap, TheShippedFileGivesTheGlobalsAsInputsAndTheProgramsInputsAsCoils) {
  const host::VariableTable table = shipped();
  const ModbusMap map(table);
  std::vector<std::string> inputs;
  // Sixteen IN names and fifteen OUT names make 31 discrete inputs, at addresses 0 to 30. The bit
  // read test relies on that end: two bits from 29 are answered, two from 30 are refused.
  for (int i = 0; i <= 15; ++i) inputs.push_back("CONFIG0.IN" + std::to_string(i));
  for (int i = 0; i <= 14; ++i) inputs.push_back("CONFIG0.OUT" + std::to_string(i));
  EXPECT_EQ(names(map.discrete_inputs()), inputs);
  std::vector<std::string> coils;
  // Seventeen coils, 0 to 16. The other tests expect coil 5 at debug index 36 and coil 0 at 31, so
  // a coil's address and its debug index are different numbers.
  for (int i = 0; i <= 16; ++i) coils.push_back("RES0.INSTANCE0.BIT" + std::to_string(i));
  EXPECT_EQ(names(map.coils()), coils);
}

TEST(ModbusMap, AnotherApplicationsVariablesNeedNoChange) {
  host::VariableTable table;
  std::string error;
  ASSERT_TRUE(table.parse("index,name,kind,type\n0,PLANT.PUMP1,value,BOOL\n1,PLANT.LEVEL,value,BOOL\n"
                          "2,CELL.MIXER.VALVE1,value,BOOL\n3,CELL.MIXER.PUMP1,bound,BOOL\n"
                          "4,CELL.MIXER.VALVE2,value,BOOL\n",
                          &error))
      << error;
  const ModbusMap map(table);
  EXPECT_EQ(names(map.discrete_inputs()), (std::vector<std::string>{"PLANT.PUMP1", "PLANT.LEVEL"}));
  // The bound PUMP1 gets no coil but still uses up debug index 3. The coils close the gap, which
  // puts VALVE2 at coil 1 while its debug index stays 4.
  EXPECT_EQ(names(map.coils()), (std::vector<std::string>{"CELL.MIXER.VALVE1", "CELL.MIXER.VALVE2"}));
  // Coil 1 is VALVE2 (debug index 4), whose bit in the pattern is set.
  std::vector<uint8_t> bits;
  // Only bit 4 of the pattern is set. A map that took coil 1 for debug index 1, or for index 3 by
  // counting the bound variable, would read 0 here.
  ASSERT_EQ(map.read_bits(ModbusTable::coils, 0, 2, snapshot_of(5, 0b10000), &bits), host::kModbusOk);
  EXPECT_EQ(bits, (std::vector<uint8_t>{0, 1}));
}

TEST(ModbusMap, BitReadsComeFromTheSnapshotOrAreRefusedWhole) {
  const host::VariableTable table = shipped();
  const ModbusMap map(table);
  const uint64_t pattern = 0xA5C3'0F96'3C5A'69F0ull;
  // The 96 rows give debug indexes 0 to 95, which is why 1095 is the last address that reads a
  // value by index.
  host::Snapshot s = snapshot_of(96, pattern);
  // Deliberately not in ascending order, so finding a force must not depend on the list being
  // sorted.
  s.forced = {36, 2};
  // Repeats the rule of snapshot_of, so the expected bits follow the pattern if it is changed. For
  // example, bit(36) is 1 with this pattern.
  auto bit = [&](uint32_t index) { return static_cast<uint8_t>((pattern >> (index % 64)) & 1); };
  struct Case {
    ModbusTable table;
    uint16_t address, count;
    ModbusAnswer answer;
    std::vector<uint8_t> bits;
    const char* why;
  };
  // The cases walk the address ranges. Low addresses count through the mapped variables, and 1000
  // plus a debug index reads that variable's value. For coils, 100 plus the coil number and 2000
  // plus the debug index read whether it is forced. So 105 and 2036 both ask about BIT5, and a
  // range that runs over its end is refused even if its first address is valid.
  const Case cases[] = {
      {ModbusTable::discrete_inputs, 0, 3, host::kModbusOk, {bit(0), bit(1), bit(2)}, "the first globals"},
      {ModbusTable::discrete_inputs, 29, 2, host::kModbusOk, {bit(29), bit(30)}, "the last two globals"},
      {ModbusTable::discrete_inputs, 30, 2, host::kModbusIllegalAddress, {}, "one past the globals"},
      {ModbusTable::discrete_inputs, 1094, 2, host::kModbusOk, {bit(94), bit(95)}, "by debug index"},
      {ModbusTable::discrete_inputs, 1095, 2, host::kModbusIllegalAddress, {}, "past the last debug index"},
      {ModbusTable::coils, 5, 1, host::kModbusOk, {bit(36)}, "coil 5 is BIT5, debug index 36"},
      {ModbusTable::coils, 16, 2, host::kModbusIllegalAddress, {}, "one past BIT16"},
      {ModbusTable::coils, 104, 3, host::kModbusOk, {0, 1, 0}, "BIT5's force is on"},
      {ModbusTable::coils, 1002, 1, host::kModbusOk, {bit(2)}, "debug index 2 by value"},
      {ModbusTable::coils, 2001, 2, host::kModbusOk, {0, 1}, "debug index 2 is forced"},
      {ModbusTable::coils, 2095, 2, host::kModbusIllegalAddress, {}, "past the last force state"},
      {ModbusTable::coils, 65535, 1, host::kModbusIllegalAddress, {}, "the last address"},
      {ModbusTable::holding_registers, 0, 1, host::kModbusIllegalFunction, {}, "registers are no bits"},
  };
  for (const Case& c : cases) {
    // The stray 9 shows whether a successful read replaces the vector or appends to it. After a
    // refusal the contents are not compared.
    std::vector<uint8_t> bits = {9};
    EXPECT_EQ(map.read_bits(c.table, c.address, c.count, s, &bits), c.answer) << c.why;
    if (c.answer == host::kModbusOk) {
      EXPECT_EQ(bits, c.bits) << c.why;
    }
  }
  std::vector<uint8_t> bits;
  // Index 1 lies in the middle of the three bits asked for. Its missing value fails the whole
  // read, although indexes 0 and 2 have values.
  EXPECT_EQ(map.read_bits(ModbusTable::discrete_inputs, 0, 3, snapshot_of(96, pattern, 1), &bits),
            host::kModbusDeviceFailure)
      << "a variable the cycle did not trace";
  EXPECT_EQ(map.read_bits(ModbusTable::discrete_inputs, 0, 1, host::Snapshot{}, &bits), host::kModbusDeviceFailure)
      << "no cycle traced yet";
}

TEST(ModbusMap, InputRegistersHoldTheTickTheStatisticsAndTheLogCounts) {
  const host::VariableTable table = shipped();
  const ModbusMap map(table);
  host::Snapshot s = snapshot_of(96, 0);
  PLC_CYCLE_STATS stats{};
  stats.lost_ticks = 0x0003'7000'0009ull;  // above 32 bits
  stats.latency_max_ns = 70'000'001;  // 70000.001 us: saturates
  // 100 cycles: 60 below 1024 ns, 39 in bucket 9 (2048..2304 ns), 1 in bucket 17.
  stats.cycles = 100;
  // The 50th of 100 samples falls in bucket 0, whose upper edge of 1024 ns rounds up to 2 us.
  // Adding bucket 9 gives 60 + 39 = 99, just enough for the 99th sample, so p99 is 2304 ns rounded
  // up to 3 us. The lone sample in bucket 17 must not raise it; moving one sample between buckets
  // would change the expected registers.
  stats.latency_histogram[0] = 60;
  stats.latency_histogram[9] = 39;
  stats.latency_histogram[17] = 1;
  s.cycle_stats = stats;
  // Each count takes two registers, low word first. 0x10002 does not fit in 16 bits, so it shows
  // that the high word is kept: it reads as 0x0002, 0x0001.
  s.log_counts = {1, 0x10002, 0, 3};
  std::vector<uint16_t> r;
  ASSERT_EQ(map.read_registers(ModbusTable::input_registers, 0, ModbusMap::kInputRegisterCount, s, &r),
            host::kModbusOk);
  const std::vector<uint16_t> expected = {
      0x5678, 0x1234,  // tick, low word first
      100, 0,          // cycles
      0x0009, 0x7000,  // lost ticks, bits above 32 dropped
      2,               // p50: below 1024 ns, rounded up to whole us
      3,               // p99: below 2304 ns -> 3 us
      0xFFFF,          // max, saturated
      1, 0, 0x0002, 0x0001, 0, 0, 3, 0};
  EXPECT_EQ(r, expected);
  ASSERT_EQ(map.read_registers(ModbusTable::input_registers, 6, 3, s, &r), host::kModbusOk);
  EXPECT_EQ(r, (std::vector<uint16_t>{2, 3, 0xFFFF})) << "a window of the same registers";
  // The block is 17 registers long, 0 to 16, so the second register asked for here does not exist.
  EXPECT_EQ(map.read_registers(ModbusTable::input_registers, 16, 2, s, &r), host::kModbusIllegalAddress);
  s.forced = {3, 36};
  ASSERT_EQ(map.read_registers(ModbusTable::holding_registers, 0, 1, s, &r), host::kModbusOk);
  EXPECT_EQ(r, (std::vector<uint16_t>{2})) << "the number of forces";
  // The number of forces stands alone at holding register 0. Register 1 belongs to nothing, as the
  // registers of the numeric variables start at 1000.
  EXPECT_EQ(map.read_registers(ModbusTable::holding_registers, 0, 2, s, &r), host::kModbusIllegalAddress);
}

TEST(ModbusMap, WritesBecomeForcesOrAreRefusedWithNothingAskedFor) {
  const host::VariableTable table = shipped();
  const ModbusMap map(table);
  host::Snapshot s = snapshot_of(96, 0);
  // With BIT5 alone forced, the cases can tell a release that has something to release from one
  // that has not.
  s.forced = {36};
  using Kind = host::ForceRequest::Kind;
  struct Planned {
    Kind kind;
    uint32_t index;
    std::vector<uint8_t> bytes;
  };
  struct Case {
    uint16_t address;
    std::vector<bool> values;
    ModbusAnswer answer;
    std::vector<Planned> planned;
    const char* why;
  };
  // Writing FALSE to a force state plans a release only where a force exists: addresses 104 and
  // 105 cover indexes 35 and 36, and just 36 gives a request. Writing to a value address forces
  // either state, so FALSE at coil 0 becomes a set with byte 0. A write of three from 15 needs
  // coil 17 and is refused, although 15 and 16 exist.
  const Case cases[] = {
      {5, {true}, host::kModbusOk, {{Kind::set, 36, {1}}}, "coil 5 forces BIT5 TRUE"},
      {0, {false, true}, host::kModbusOk, {{Kind::set, 31, {0}}, {Kind::set, 32, {1}}}, "FALSE forces too"},
      {105, {false}, host::kModbusOk, {{Kind::release, 36, {}}}, "releases BIT5's force"},
      {104, {false, false}, host::kModbusOk, {{Kind::release, 36, {}}}, "BIT4 was not forced"},
      {105, {true}, host::kModbusIllegalValue, {}, "a force state is not written TRUE"},
      {1002, {true}, host::kModbusOk, {{Kind::set, 2, {1}}}, "a global by debug index"},
      {2036, {false}, host::kModbusOk, {{Kind::release, 36, {}}}, "released by debug index"},
      {15, {true, true, true}, host::kModbusIllegalAddress, {}, "runs past BIT16"},
      {17, {true}, host::kModbusIllegalAddress, {}, "no coil 17"},
      {1096, {true}, host::kModbusIllegalAddress, {}, "no debug index 96"},
  };
  for (const Case& c : cases) {
    // Starts with one leftover request. If a successful plan appended instead of replacing, the
    // size check below would be off by one.
    std::vector<host::ForceRequest> requests = {host::ForceRequest{}};
    ASSERT_EQ(map.plan_coil_writes(c.address, c.values, s, &requests), c.answer) << c.why;
    if (c.answer != host::kModbusOk) continue;
    // Must be fatal, because the loop indexes `planned` by the number of requests and would read
    // past its end if there were more.
    ASSERT_EQ(requests.size(), c.planned.size()) << c.why;
    for (std::size_t k = 0; k < requests.size(); ++k) {
      EXPECT_EQ(requests[k].kind, c.planned[k].kind) << c.why;
      EXPECT_EQ(requests[k].index, c.planned[k].index) << c.why;
      EXPECT_EQ(requests[k].bytes, c.planned[k].bytes) << c.why;
    }
  }
  std::vector<host::ForceRequest> requests;
  // Writing 0 to the register that reads as the number of forces releases them all with one
  // request. Any other number has no such meaning, and 1 is refused below.
  ASSERT_EQ(map.plan_register_writes(0, {0}, &requests), host::kModbusOk);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, Kind::release_all);
  EXPECT_EQ(map.plan_register_writes(0, {1}, &requests), host::kModbusIllegalValue);
  EXPECT_EQ(map.plan_register_writes(1, {0}, &requests), host::kModbusIllegalAddress);
}

TEST(ModbusMap, EndpointsAreAddressAndPortOrAPortAlone) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    uint16_t port;
  };
  // A port alone binds to loopback, so listening on other interfaces takes an explicit address.
  // Port 0 is accepted and 65536 does not fit in 16 bits. Host names are refused, as are addresses
  // with three parts, a part above 255 or a part with a leading zero.
  const Case cases[] = {
      {"1502", true, "127.0.0.1", 1502},
      {"0", true, "127.0.0.1", 0},
      {"0.0.0.0:502", true, "0.0.0.0", 502},
      {"192.168.10.7:65535", true, "192.168.10.7", 65535},
      {"65536", false, "", 0},
      {"15o2", false, "", 0},
      {"", false, "", 0},
      {"localhost:1502", false, "", 0},
      {"10.0.0:1502", false, "", 0},
      {"10.0.0.256:1502", false, "", 0},
      {"010.0.0.1:1502", false, "", 0},
      {"127.0.0.1:", false, "", 0},
  };
  for (const Case& c : cases) {
    host::ModbusEndpoint e;
    std::string error;
    ASSERT_EQ(host::parse_modbus_endpoint(c.text, &e, &error), c.ok) << c.text << ": " << error;
    if (c.ok) {
      EXPECT_EQ(e.address, c.address) << c.text;
      EXPECT_EQ(e.port, c.port) << c.text;
    } else {
      // A refusal has to come with a message, not just a false result.
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
  EXPECT_TRUE(host::is_loopback_address("127.0.0.1"));
  EXPECT_TRUE(host::is_loopback_address("127.3.2.1"));
  EXPECT_FALSE(host::is_loopback_address("0.0.0.0"));
  EXPECT_FALSE(host::is_loopback_address("192.168.10.7"));
}

}  // namespace

// ---- registers of the numeric types ----------------------------------------

namespace {

host::VariableTable typed_table() {
  host::VariableTable table;
  std::string error;
  EXPECT_TRUE(table.parse("index,name,kind,type\n"
                          "0,C.P.ON,value,BOOL\n"
                          "1,C.P.S,value,SINT\n"
                          "2,C.P.I,value,INT\n"
                          "3,C.P.TEXT,value,STRING\n"
                          "4,C.P.D,value,DINT\n"
                          "5,C.P.R,value,REAL\n"
                          "6,C.P.L,value,LINT\n"
                          "7,C.P.T,value,TIME\n"
                          "8,C.P.B,value,BYTE\n"
                          "9,C.P.LR,bound,LREAL\n",
                          &error))
      << error;
  return table;
}

host::Snapshot typed_snapshot() {
  host::Snapshot s;
  s.samples = 3;
  s.sample.tick = 9;
  // Each number is the variable's raw bit pattern, not its converted value: REAL 1.5 is given as
  // 0x3FC00000. The SINT holds just 0xFF, so reading 0xFFFF from its register proves that the map
  // extends the sign, while the BYTE 0xA5 must read as 0x00A5.
  s.sample.values = {host::IecValue(1), host::IecValue(0xFF) /* -1 */, host::IecValue(0x8001),
                     host::IecValue(), host::IecValue(0x11223344), host::IecValue(0x3FC00000) /* 1.5f */,
                     host::IecValue(0x0102030405060708), host::IecValue(static_cast<uint64_t>(-500000000LL)),
                     host::IecValue(0xA5), host::IecValue(0x3FF8000000000000) /* 1.5 */};
  s.sample.values[3]->text = "hi";
  return s;
}

}  // namespace

TEST(ModbusRegisters, NumericVariablesTakeTheirWidthInRegistersInEitherWordOrder) {
  const host::VariableTable table = typed_table();
  struct Order {
    host::ModbusWordOrder order;
    std::vector<uint16_t> want;  // 1000.. in the map's order
  };
  // Low word first reverses all the words of a value, not each pair: the LINT reads 0x0708,
  // 0x0506, 0x0304, 0x0102. One-register values are the same in both orders.
  const Order orders[] = {
      {host::ModbusWordOrder::high_first,
       {0xFFFF, 0x8001, 0x1122, 0x3344, 0x3FC0, 0x0000, 0x0102, 0x0304, 0x0506, 0x0708, 0xFFFF, 0xFFFF, 0xE232,
        0x9B00, 0x00A5, 0x3FF8, 0, 0, 0}},
      {host::ModbusWordOrder::low_first,
       {0xFFFF, 0x8001, 0x3344, 0x1122, 0x0000, 0x3FC0, 0x0708, 0x0506, 0x0304, 0x0102, 0x9B00, 0xE232, 0xFFFF,
        0xFFFF, 0x00A5, 0, 0, 0, 0x3FF8}},
  };
  for (const Order& o : orders) {
    const ModbusMap map(table, o.order);
    // BOOL and STRING take no register: S I D D R R L L L L T T T T B LR LR LR LR.
    ASSERT_EQ(map.register_spans().size(), 8u);
    EXPECT_EQ(map.register_spans().back().address, 1015);
    for (ModbusTable t : {ModbusTable::input_registers, ModbusTable::holding_registers}) {
      std::vector<uint16_t> regs;
      ASSERT_EQ(map.read_registers(t, 1000, 19, typed_snapshot(), &regs), host::kModbusOk);
      EXPECT_EQ(regs, o.want);
      // A read may start and end inside a value.
      ASSERT_EQ(map.read_registers(t, 1003, 4, typed_snapshot(), &regs), host::kModbusOk);
      // Addresses 1003 to 1006 hold the DINT's second word, both words of the REAL and the LINT's
      // first word, so this read cuts a value at each end.
      EXPECT_EQ(regs, std::vector<uint16_t>(o.want.begin() + 3, o.want.begin() + 7));
      EXPECT_EQ(map.read_registers(t, 1000, 20, typed_snapshot(), &regs), host::kModbusIllegalAddress);
      // Address 999 belongs to nothing, so the read is refused although 1000 is valid.
      EXPECT_EQ(map.read_registers(t, 999, 2, typed_snapshot(), &regs), host::kModbusIllegalAddress);
    }
    // Writing the registers back forces the same bytes.
    std::vector<host::ForceRequest> requests;
    ASSERT_EQ(map.plan_register_writes(1000, o.want, &requests), host::kModbusOk);
    ASSERT_EQ(requests.size(), 8u);
    const host::Snapshot s = typed_snapshot();
    for (const host::ForceRequest& r : requests) {
      const host::IecType* t = host::iec_type(table.at(r.index)->type);
      // Compares the bytes of the planned force with the encoding of the value first read. This
      // closes the circle for each type and word order, including the SINT, whose 16-bit register
      // must shrink back to its own width.
      EXPECT_EQ(r.bytes, host::iec_encode(*t, *s.sample.values[r.index])) << table.at(r.index)->name;
    }
  }
}

TEST(ModbusRegisters, AWriteIsRefusedWholeForAPartValueOrAValueOutOfRange) {
  const host::VariableTable table = typed_table();
  const ModbusMap map(table);
  struct Case {
    uint16_t address;
    std::vector<uint16_t> values;
    host::ModbusAnswer answer;
    std::size_t requests;
    const char* why;
  };
  // A register is wider than a SINT or BYTE, so the value must survive the narrowing. 0xFF80 is
  // -128 and fits, while 0x0080 is 128 and does not. A value of several registers must be written
  // complete: {7, 0, 1} from 1001 is the INT 7 and the DINT 1, but {0, 5, 0x0080} from 1000 ends
  // inside the DINT, so the valid SINT and INT are dropped too.
  const Case cases[] = {
      {1000, {0xFF80}, host::kModbusOk, 1, "SINT -128"},
      {1000, {0x007F}, host::kModbusOk, 1, "SINT 127"},
      {1000, {0x0080}, host::kModbusIllegalValue, 0, "SINT 128"},
      {1000, {0xFF7F}, host::kModbusIllegalValue, 0, "SINT -129"},
      {1014, {0x00FF}, host::kModbusOk, 1, "BYTE 255"},
      {1014, {0x0100}, host::kModbusIllegalValue, 0, "BYTE 256"},
      {1002, {0x1122}, host::kModbusIllegalValue, 0, "half a DINT (a single register write)"},
      {1003, {0x3344, 0x3FC0}, host::kModbusIllegalValue, 0, "a DINT's second half and a REAL's first"},
      {1000, {0, 5, 0x0080}, host::kModbusIllegalValue, 0, "a good SINT and INT, then half a DINT"},
      {1001, {7, 0, 1}, host::kModbusOk, 2, "an INT and a DINT"},
      {1019, {1}, host::kModbusIllegalAddress, 0, "past the last register"},
      {500, {0}, host::kModbusIllegalAddress, 0, "between the tables"},
  };
  for (const Case& c : cases) {
    std::vector<host::ForceRequest> requests = {host::ForceRequest{}};
    EXPECT_EQ(map.plan_register_writes(c.address, c.values, &requests), c.answer) << c.why;
    if (c.answer == host::kModbusOk) {
      EXPECT_EQ(requests.size(), c.requests) << c.why;
    } else {
      // The single entry put in beforehand is still the only one, so a refused plan leaves none of
      // its earlier requests behind.
      EXPECT_EQ(requests.size(), 1u) << "nothing planned: " << c.why;
    }
  }
}

TEST(ModbusRegisters, WithValueWritesARegisterWriteSetsTheValueOnceAndABoundOneIsRefused) {
  const host::VariableTable table = typed_table();
  std::vector<host::ForceRequest> requests;
  // --modbus-writes force: a write forces, a bound variable too.
  const ModbusMap forcing(table);
  ASSERT_EQ(forcing.plan_register_writes(1001, {7}, &requests), host::kModbusOk);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, host::ForceRequest::Kind::set);
  // The same vector is passed again without clearing it; element 0 is the new request because a
  // successful plan replaces the list.
  ASSERT_EQ(forcing.plan_register_writes(1015, {0x3FF8, 0, 0, 0}, &requests), host::kModbusOk);
  EXPECT_EQ(requests[0].kind, host::ForceRequest::Kind::set);
  // --modbus-writes value: the value is written once, as the coils' are.
  const ModbusMap writing(table, host::ModbusWordOrder::high_first, host::ModbusWrites::value);
  ASSERT_EQ(writing.plan_register_writes(1001, {7, 0x1122, 0x3344}, &requests), host::kModbusOk);
  ASSERT_EQ(requests.size(), 2u);
  for (const host::ForceRequest& r : requests) EXPECT_EQ(r.kind, host::ForceRequest::Kind::value);
  // Requests carry the bytes lowest first, whatever the word order on the wire: INT 7 becomes 7, 0
  // and DINT 0x11223344 becomes 0x44, 0x33, 0x22, 0x11.
  EXPECT_EQ(requests[0].bytes, (std::vector<uint8_t>{7, 0}));
  EXPECT_EQ(requests[1].bytes, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
  // A bound variable's own value is what it points at: written once, it would not stay.
  requests = {host::ForceRequest{}};
  EXPECT_EQ(writing.plan_register_writes(1015, {0x3FF8, 0, 0, 0}, &requests), host::kModbusIllegalValue);
  EXPECT_EQ(requests.size(), 1u) << "nothing planned";
  // Kept in a variable so that begin and end come from the same list. The row's text is checked
  // because the listing must tell the reader which kind of write the map makes.
  const auto rows = writing.rows();
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const host::ModbusMapRow& r) {
    return r.table == "holding register" && r.variable == "C.P.I" && r.what.find("sets its value once") != std::string::npos;
  }));
}

TEST(ModbusRegisters, VariablesPastTheLastAddressAreNotMappedAndTheMapListsEachOne) {
  std::string rows = "index,name,kind,type\n";
  for (int i = 0; i < 20000; ++i) rows += std::to_string(i) + ",C.P.V" + std::to_string(i) + ",value,LINT\n";
  host::VariableTable table;
  std::string error;
  ASSERT_TRUE(table.parse(rows, &error)) << error;
  const ModbusMap map(table);
  // (65536 - 1000) / 4 = 16134 LINTs fit.
  ASSERT_EQ(map.register_spans().size(), 16134u);
  // The last LINT that fits is number 16133, at 1000 + 16133 * 4 = 65532. It fills the address
  // space exactly up to 65535.
  EXPECT_EQ(map.register_spans().back().address, 65532);
  std::vector<uint16_t> regs;
  host::Snapshot s;
  s.samples = 1;
  s.sample.values.assign(20000, host::IecValue(uint64_t{0x1234}));
  // The end of this range, 65532 + 4 = 65536, does not fit in 16 bits. A bounds check done in that
  // width would wrap to 0 and give the wrong answer.
  ASSERT_EQ(map.read_registers(ModbusTable::input_registers, 65532, 4, s, &regs), host::kModbusOk);
  // The map uses its default order, high word first, so the small value appears in the last of the
  // four registers.
  EXPECT_EQ(regs, (std::vector<uint16_t>{0, 0, 0, 0x1234}));
  std::size_t listed = 0;
  // Each comparison adds 0 or 1. Holding register rows without a variable name are left out, so
  // the count covers the mapped LINTs alone and must match the number of spans.
  for (const host::ModbusMapRow& r : map.rows()) listed += r.table == "holding register" && !r.variable.empty();
  EXPECT_EQ(listed, 16134u);
}
