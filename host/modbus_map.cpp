// The Modbus map from the variables file, and requests answered from a
// snapshot: resolve every address first, then read or plan the forces.
#include "host/modbus_map.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "host/cycle_stats.h"
#include "host/errors.h"
#include "host/live_layout.h"

namespace host {
namespace {

bool is_bool(const Variable& v) { return v.type == "BOOL" && value_width(v.type) == 1; }

uint16_t micros_saturated(int64_t ns) {
  if (ns <= 0) return 0;
  const int64_t us = ns / 1000 + (ns % 1000 != 0 ? 1 : 0);  // rounded up: "below" stays true
  return static_cast<uint16_t>(std::min<int64_t>(us, 0xFFFF));
}

bool is_forced(const Snapshot& s, uint32_t index) {
  return std::find(s.forced.begin(), s.forced.end(), index) != s.forced.end();
}

}  // namespace

ModbusMap::ModbusMap(const VariableTable& vars, ModbusWrites writes) : vars_(vars), writes_(writes) {
  for (const Variable& v : vars.rows()) {
    if (v.is_global() && is_bool(v)) discrete_inputs_.push_back(&v);
  }
  // The program's inputs are the live view's first group, which its keys
  // toggle; only when that group belongs to a program, not to the globals.
  const std::vector<LampGroup> groups = lamp_groups(vars);
  if (!groups.empty() && !groups.front().lamps.front()->is_global()) {
    for (const Variable* v : groups.front().lamps) {
      if (is_bool(*v)) coils_.push_back(v);
    }
  }
}

const Variable* ModbusMap::bool_at_index(uint32_t index) const {
  const Variable* v = vars_.at(index);
  return v != nullptr && is_bool(*v) ? v : nullptr;
}

ModbusMap::Bit ModbusMap::coil_at(uint32_t a) const {
  if (a < coils_.size()) return {coils_[a], false};
  if (a >= kForceStateBase && a - kForceStateBase < coils_.size()) return {coils_[a - kForceStateBase], true};
  if (a >= kForceStateByIndexBase) return {vars_.at(a - kForceStateByIndexBase), true};
  if (a >= kByIndexBase) return {bool_at_index(a - kByIndexBase), false};
  return {};
}

ModbusMap::Bit ModbusMap::discrete_input_at(uint32_t a) const {
  if (a < discrete_inputs_.size()) return {discrete_inputs_[a], false};
  if (a >= kByIndexBase) return {bool_at_index(a - kByIndexBase), false};
  return {};
}

ModbusAnswer ModbusMap::read_bits(ModbusTable table, uint16_t address, uint16_t count,
                                  const Snapshot& s, std::vector<uint8_t>* bits) const {
  if (table != ModbusTable::coils && table != ModbusTable::discrete_inputs) return kModbusIllegalFunction;
  std::vector<Bit> resolved;
  for (uint32_t a = address; a < uint32_t{address} + count; ++a) {
    const Bit b = table == ModbusTable::coils ? coil_at(a) : discrete_input_at(a);
    if (b.variable == nullptr) return kModbusIllegalAddress;
    resolved.push_back(b);
  }
  bits->clear();
  for (const Bit& b : resolved) {
    if (b.force_state) {
      bits->push_back(is_forced(s, b.variable->index) ? 1 : 0);
      continue;
    }
    const uint32_t i = b.variable->index;
    if (s.samples == 0 || i >= s.sample.values.size() || !s.sample.values[i]) return kModbusDeviceFailure;
    bits->push_back(*s.sample.values[i] != 0 ? 1 : 0);
  }
  return kModbusOk;
}

ModbusAnswer ModbusMap::read_registers(ModbusTable table, uint16_t address, uint16_t count,
                                       const Snapshot& s, std::vector<uint16_t>* registers) const {
  if (table == ModbusTable::holding_registers) {
    if (uint32_t{address} + count > kHoldingRegisterCount) return kModbusIllegalAddress;
    registers->assign(1, static_cast<uint16_t>(std::min<std::size_t>(s.forced.size(), 0xFFFF)));
    return kModbusOk;
  }
  if (table != ModbusTable::input_registers) return kModbusIllegalFunction;
  if (uint32_t{address} + count > kInputRegisterCount) return kModbusIllegalAddress;
  if (s.samples == 0) return kModbusDeviceFailure;
  // Without the library's statistics their registers read 0.
  const PLC_CYCLE_STATS stats = s.cycle_stats.value_or(PLC_CYCLE_STATS{});
  std::vector<uint16_t> all(kInputRegisterCount, 0);
  auto put32 = [&](uint16_t low, uint64_t value) {
    all[low] = static_cast<uint16_t>(value & 0xFFFF);
    all[low + 1] = static_cast<uint16_t>((value >> 16) & 0xFFFF);
  };
  put32(kTickLow, s.sample.tick);
  put32(kCyclesLow, stats.cycles);
  put32(kLostTicksLow, stats.lost_ticks);
  all[kLatencyP50Us] = micros_saturated(latency_percentile_ns(stats, 50));
  all[kLatencyP99Us] = micros_saturated(latency_percentile_ns(stats, 99));
  all[kLatencyMaxUs] = micros_saturated(stats.latency_max_ns);
  for (uint16_t level = 0; level < 4; ++level) put32(kLogCountLow + 2 * level, s.log_counts[level]);
  registers->assign(all.begin() + address, all.begin() + address + count);
  return kModbusOk;
}

ModbusAnswer ModbusMap::plan_coil_writes(uint16_t address, const std::vector<bool>& values,
                                         const Snapshot& s, std::vector<ForceRequest>* requests) const {
  std::vector<Bit> resolved;
  for (uint32_t a = address; a < uint32_t{address} + values.size(); ++a) {
    const Bit b = coil_at(a);
    if (b.variable == nullptr) return kModbusIllegalAddress;
    resolved.push_back(b);
  }
  std::vector<ForceRequest> planned;
  for (std::size_t k = 0; k < resolved.size(); ++k) {
    const Variable& v = *resolved[k].variable;
    const bool by_value = writes_ == ModbusWrites::value;
    if (!resolved[k].force_state) {
      // A bound variable's own value is what it points at: written once, it would not stay.
      if (by_value && v.kind == "bound") return kModbusIllegalValue;
      planned.push_back(ForceRequest{by_value ? ForceRequest::Kind::value : ForceRequest::Kind::set, v.index,
                                     {uint8_t(values[k] ? 1 : 0)}, {}});
    } else if (values[k] && !by_value) {
      return kModbusIllegalValue;  // a force is set by writing the variable's own coil
    } else if (values[k]) {
      // Forced at the value it has now.
      if (is_forced(s, v.index)) continue;
      const uint32_t i = v.index;
      if (s.samples == 0 || i >= s.sample.values.size() || !s.sample.values[i]) return kModbusDeviceFailure;
      planned.push_back(ForceRequest{ForceRequest::Kind::set, i, {uint8_t(*s.sample.values[i] != 0 ? 1 : 0)}, {}});
    } else if (is_forced(s, v.index)) {
      planned.push_back(ForceRequest{ForceRequest::Kind::release, v.index, {}, {}});
    }
  }
  *requests = std::move(planned);
  return kModbusOk;
}

ModbusAnswer ModbusMap::plan_register_writes(uint16_t address, const std::vector<uint16_t>& values,
                                             std::vector<ForceRequest>* requests) const {
  if (uint32_t{address} + values.size() > kHoldingRegisterCount) return kModbusIllegalAddress;
  if (values.front() != 0) return kModbusIllegalValue;
  *requests = {ForceRequest{ForceRequest::Kind::release_all, 0, {}, {}}};
  return kModbusOk;
}

std::vector<std::string> ModbusMap::describe() const {
  std::vector<std::string> lines;
  char text[160];
  auto row = [&](const char* table, const std::string& address, const std::string& what) {
    std::snprintf(text, sizeof text, "%-17s %-11s %s", table, address.c_str(), what.c_str());
    lines.emplace_back(text);
  };
  auto range = [](uint32_t first, std::size_t n) {
    return n == 1 ? std::to_string(first) : std::to_string(first) + ".." + std::to_string(first + n - 1);
  };
  const std::size_t rows = vars_.rows().size();
  row("table", "address", "what (function codes)");
  for (std::size_t a = 0; a < discrete_inputs_.size(); ++a) {
    row("discrete input", std::to_string(a), discrete_inputs_[a]->name + " (read 2)");
  }
  if (rows > 0) {
    row("discrete input", range(kByIndexBase, rows), "debug index = address - 1000, BOOL only (read 2)");
  }
  const bool by_value = writes_ == ModbusWrites::value;
  const char* write = by_value ? "write 5, 15 sets the value" : "write 5, 15 forces";
  const char* force_write = by_value ? "write TRUE forces at the value now, FALSE releases" : "write FALSE releases";
  for (std::size_t a = 0; a < coils_.size(); ++a) {
    row("coil", std::to_string(a), coils_[a]->name + " (read 1; " + write + ")");
  }
  if (!coils_.empty()) {
    row("coil", range(kForceStateBase, coils_.size()),
        std::string("coil address - 100 is forced: TRUE while forced; ") + force_write + " (1; 5, 15)");
  }
  if (rows > 0) {
    row("coil", range(kByIndexBase, rows),
        std::string("debug index = address - 1000, BOOL only: value; ") +
            (by_value ? "write sets it, not for bound ones" : "write forces") + " (1; 5, 15)");
    row("coil", range(kForceStateByIndexBase, rows),
        std::string("debug index = address - 2000 is forced: TRUE while forced; ") + force_write + " (1; 5, 15)");
  }
  const char* registers[] = {"tick, low word", "tick, high word", "cycles measured, low word",
                             "cycles measured, high word", "lost ticks, low word", "lost ticks, high word",
                             "wake-up latency p50, us (upper end of its bucket)",
                             "wake-up latency p99, us (upper end of its bucket)",
                             "wake-up latency max, us"};
  for (uint16_t a = 0; a < kLogCountLow; ++a) row("input register", std::to_string(a), std::string(registers[a]) + " (read 4)");
  for (uint16_t level = 0; level < 4; ++level) {
    for (uint16_t high = 0; high < 2; ++high) {
      row("input register", std::to_string(kLogCountLow + 2 * level + high),
          "log messages at level " + std::to_string(level) + (high ? ", high word" : ", low word") + " (read 4)");
    }
  }
  row("holding register", "0", "forces now; write 0 releases every force (read 3; write 6, 16)");
  return lines;
}

bool parse_modbus_endpoint(const std::string& text, ModbusEndpoint* endpoint, std::string* error) {
  ModbusEndpoint e;
  std::string port = text;
  if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    e.address = text.substr(0, colon);
    port = text.substr(colon + 1);
    // Four decimal parts of 0..255: the address a socket binds to.
    int parts = 0;
    std::size_t at = 0;
    bool good = !e.address.empty();
    while (good && at <= e.address.size()) {
      std::size_t end = e.address.find('.', at);
      if (end == std::string::npos) end = e.address.size();
      const std::string part = e.address.substr(at, end - at);
      good = !part.empty() && part.size() <= 3 && (part.size() == 1 || part[0] != '0') &&
             std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); }) &&
             std::stoi(part) <= 255;
      ++parts;
      at = end + 1;
    }
    if (!good || parts != 4) {
      return fail(error, "'" + e.address + "' is not an IPv4 address such as 127.0.0.1 or 0.0.0.0");
    }
  }
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
  if (!digits || std::stol(port) > 65535) {
    return fail(error, "takes [ADDR:]PORT with a port of 0 to 65535, not '" + text + "'");
  }
  e.port = static_cast<uint16_t>(std::stol(port));
  *endpoint = e;
  return true;
}

}  // namespace host
