// What plcctl serves over Modbus TCP, worked out from the variables file
// alone, and the requests on it answered from one snapshot of the run.
//
//   discrete inputs   0..     the BOOL globals in debug-index order
//                     1000+i  the variable of debug index i
//   coils             0..     the first program group of the live view
//                             (its value cells, in order): read the value the
//                             program saw, write forces it (as --force)
//                     100+n   coil n's force: TRUE while forced, FALSE
//                             releases it
//                     1000+i  debug index i: read its value, write forces it
//                     2000+i  debug index i's force, as 100+n
//                     With ModbusWrites::value a write to 0.. or 1000+i
//                     writes the value once (a bound variable's is refused:
//                     it would not stay), and TRUE written to 100+n or
//                     2000+i forces the variable at its value now
//   input registers   0..16   tick, cycles, lost ticks (32 bits each, low
//                             word first), wake-up latency p50/p99/max in
//                             us, the log's count per level (32 bits each)
//                     1000..  the numeric variables (see below): read
//   holding register  0       the number of forces; writing 0 releases all
//                     1000..  the numeric variables: read; a write forces
//                             the variable, as --force does (with
//                             ModbusWrites::value: writes its value once,
//                             a bound variable's refused)
//
// Only BOOL variables are bits; another type's debug index is no bit
// address. The numeric value cells and bound cells (every type but BOOL
// and STRING) take registers from 1000 on, in debug-index order, back to
// back, at the same address in both register tables: 8- and 16-bit types
// one register (SINT sign-extended: -1 reads 16#FFFF), 32-bit types two,
// 64-bit types four; REAL and LREAL as their IEEE 754 bits, TIME, DATE,
// TOD and DT as signed 64-bit nanoseconds. The words of a 32- or 64-bit
// value come high word first (the common default of SCADA systems) or,
// with --modbus-word-order low, low word first. STRING variables take no
// registers. A variable whose registers would pass 65535 is not mapped.
//
// A request is checked whole before anything is read or asked for: one bad
// address refuses it all. A write must cover every register of each
// variable it touches (else 03) and each value must be in its type's range
// (an 8-bit type's register, else 03). The answers are Modbus exception
// codes.
//
//   endpoint          [ADDR:]PORT for --modbus, ADDR an IPv4 address
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/run_monitor.h"
#include "host/variables_file.h"

namespace host {

// A request's outcome: 0, or the exception code it is answered with.
enum ModbusAnswer : uint8_t {
  kModbusOk = 0,
  kModbusIllegalFunction = 1,
  kModbusIllegalAddress = 2,
  kModbusIllegalValue = 3,
  kModbusDeviceFailure = 4,  // no cycle traced yet, or the debugger refused a force
};

enum class ModbusTable { coils, discrete_inputs, holding_registers, input_registers };

// Which word of a 32- or 64-bit value a register holds first.
enum class ModbusWordOrder { high_first, low_first };
// "high" or "low"; false for anything else.
bool parse_modbus_word_order(const std::string& text, ModbusWordOrder* order);

// One line of the map, for plcctl vars --modbus in any format.
struct ModbusMapRow {
  std::string table;      // "coil", "discrete input", "input register", "holding register"
  uint32_t address = 0;   // the first address
  uint32_t count = 1;     // addresses from `address` on
  std::string variable;   // the variable's full name; empty for a row of another kind
  std::string type;       // its IEC type
  std::string functions;  // "read 4", "read 3; write 6, 16"
  std::string what;       // in words
};

// What writing a variable's own address does (--modbus-writes): force it
// (the force stays until released), or write its value once, as the
// program would, leaving it unforced; then its force address forces it.
enum class ModbusWrites { force, value };

class ModbusMap {
 public:
  static constexpr uint16_t kForceStateBase = 100;          // coils: + coil n
  static constexpr uint16_t kByIndexBase = 1000;            // coils, discrete inputs: + debug index
  static constexpr uint16_t kForceStateByIndexBase = 2000;  // coils: + debug index
  enum InputRegister : uint16_t {
    kTickLow, kTickHigh, kCyclesLow, kCyclesHigh, kLostTicksLow, kLostTicksHigh,
    kLatencyP50Us, kLatencyP99Us, kLatencyMaxUs,
    kLogCountLow,  // level L: kLogCountLow + 2 L (low word), + 1 (high word)
    kInputRegisterCount = kLogCountLow + 8,
  };
  static constexpr uint16_t kHoldingRegisterCount = 1;  // 0: forces now; write 0 releases all
  static constexpr uint16_t kVariableRegisterBase = 1000;  // both register tables

  // `vars` must outlive the map.
  explicit ModbusMap(const VariableTable& vars, ModbusWordOrder order = ModbusWordOrder::high_first,
                     ModbusWrites writes = ModbusWrites::force);
  ModbusWrites writes() const { return writes_; }

  // The register of a numeric variable, in debug-index order.
  struct RegisterSpan {
    const Variable* variable;
    const IecType* type;
    uint16_t address;  // its first register
    uint8_t count;     // 1, 2 or 4
  };
  const std::vector<RegisterSpan>& register_spans() const { return spans_; }
  // The registers of one value, in this map's word order.
  std::vector<uint16_t> registers_of(const IecType& type, const IecValue& value) const;
  // The value `count` registers hold, false (03) when out of the type's range.
  bool value_of(const IecType& type, const uint16_t* registers, IecValue* value) const;

  const std::vector<const Variable*>& discrete_inputs() const { return discrete_inputs_; }
  const std::vector<const Variable*>& coils() const { return coils_; }

  // `count` bits (one byte each, 0 or 1) or registers from `address`, all
  // from the snapshot `s`.
  ModbusAnswer read_bits(ModbusTable table, uint16_t address, uint16_t count, const Snapshot& s,
                         std::vector<uint8_t>* bits) const;
  ModbusAnswer read_registers(ModbusTable table, uint16_t address, uint16_t count,
                              const Snapshot& s, std::vector<uint16_t>* registers) const;
  // The force requests that writing these coils or holding registers makes,
  // in address order; none when the answer is an exception. Releasing what
  // is not forced asks for nothing.
  ModbusAnswer plan_coil_writes(uint16_t address, const std::vector<bool>& values,
                                const Snapshot& s, std::vector<ForceRequest>* requests) const;
  ModbusAnswer plan_register_writes(uint16_t address, const std::vector<uint16_t>& values,
                                    std::vector<ForceRequest>* requests) const;

  // The map, one row per address or range, for plcctl vars --modbus; and
  // as aligned lines.
  std::vector<ModbusMapRow> rows() const;
  std::vector<std::string> describe() const;

 private:
  struct Bit {
    const Variable* variable = nullptr;  // null: no such address
    bool force_state = false;            // the variable's force rather than its value
  };
  Bit coil_at(uint32_t address) const;
  Bit discrete_input_at(uint32_t address) const;
  const Variable* bool_at_index(uint32_t index) const;

  // The span a variable register address belongs to, or null.
  const RegisterSpan* span_at(uint32_t address) const;

  const VariableTable& vars_;
  ModbusWordOrder order_;
  ModbusWrites writes_;
  std::vector<const Variable*> discrete_inputs_;
  std::vector<const Variable*> coils_;
  std::vector<RegisterSpan> spans_;
  std::vector<uint32_t> span_of_register_;  // register - kVariableRegisterBase -> spans_ index
};

struct ModbusEndpoint {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port, shown when serving starts
};
// "[ADDR:]PORT"; false with one line in *error.
bool parse_modbus_endpoint(const std::string& text, ModbusEndpoint* endpoint, std::string* error);
// Whether only programs on this machine reach an address: host/web_server.h's
// is_loopback_address (127.0.0.0/8, ::1, localhost), shared by both servers.

}  // namespace host
