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
//   input registers   0..16   tick, cycles, lost ticks (32 bits each, low
//                             word first), wake-up latency p50/p99/max in
//                             us, the log's count per level (32 bits each)
//   holding register  0       the number of forces; writing 0 releases all
//
// Only BOOL variables are bits; another type's debug index is no address.
// A request is checked whole before anything is read or asked for: one bad
// address refuses it all. The answers are Modbus exception codes.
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

  // `vars` must outlive the map.
  explicit ModbusMap(const VariableTable& vars);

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

  // The map, one line per address or range, for plcctl vars --modbus.
  std::vector<std::string> describe() const;

 private:
  struct Bit {
    const Variable* variable = nullptr;  // null: no such address
    bool force_state = false;            // the variable's force rather than its value
  };
  Bit coil_at(uint32_t address) const;
  Bit discrete_input_at(uint32_t address) const;
  const Variable* bool_at_index(uint32_t index) const;

  const VariableTable& vars_;
  std::vector<const Variable*> discrete_inputs_;
  std::vector<const Variable*> coils_;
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
