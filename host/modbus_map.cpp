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

// Gives variables and run statistics their Modbus addresses, answers reads from a snapshot, and
// turns writes into force requests that it plans but does not carry out. The constructor fixes the
// layout once; coil_at(), discrete_input_at() and span_at() then translate addresses for reads and
// writes alike, and rows() lists the same layout as text. Addresses are checked before values, so
// an illegal address is reported even when the snapshot has no sample yet. The plan functions hand
// over their list only when the whole request is accepted.
bool is_bool(const Variable& v) { return v.type == "BOOL" && value_width(v.type) == 1; }

// Fits a time into one register: 1 ns gives 1, 1001 ns gives 2, and anything past 65535 us stays
// at 65535 instead of wrapping to a small number.
uint16_t micros_saturated(int64_t ns) {
  if (ns <= 0) return 0;
  const int64_t us = ns / 1000 + (ns % 1000 != 0 ? 1 : 0);  // rounded up: "below" stays true
  return static_cast<uint16_t>(std::min<int64_t>(us, 0xFFFF));
}

bool is_forced(const Snapshot& s, uint32_t index) {
  return std::find(s.forced.begin(), s.forced.end(), index) != s.forced.end();
}

}  // namespace

// Leaves *order as it was when the text is neither word.
bool parse_modbus_word_order(const std::string& text, ModbusWordOrder* order) {
  if (text == "high") *order = ModbusWordOrder::high_first;
  else if (text == "low") *order = ModbusWordOrder::low_first;
  else return false;
  return true;
}

// Addresses follow the order of the table's rows, so adding or moving a variable shifts the ones
// after it. The lists keep pointers to the rows, so the table has to outlive the map.
ModbusMap::ModbusMap(const VariableTable& vars, ModbusWordOrder order, ModbusWrites writes)
    : vars_(vars), order_(order), writes_(writes) {
  uint32_t next = kVariableRegisterBase;
  for (const Variable& v : vars.rows()) {
    const IecType* t = iec_type(v.type);
    if (t == nullptr || t->kind == IecKind::boolean || t->kind == IecKind::string) continue;
    // Widths 1 and 2 take one register, 4 takes two and 8 takes four. An INT, a DINT and a SINT in
    // that order take offsets 0, 1 to 2, and 3.
    const uint8_t count = t->width <= 2 ? 1 : static_cast<uint8_t>(t->width / 2);
    // Stops at the first value that does not fit, even if a later, smaller one would, so the
    // mapped registers stay without gaps.
    if (next + count > 0x10000) break;  // the rest would pass the last address
    spans_.push_back(RegisterSpan{&v, t, static_cast<uint16_t>(next), count});
    // One entry per register, so that span_at() is a plain index: an INT followed by a DINT gives
    // 0, 1, 1.
    for (uint8_t k = 0; k < count; ++k) span_of_register_.push_back(static_cast<uint32_t>(spans_.size() - 1));
    next += count;
  }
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

// Null also for a variable that is no BOOL. Callers answer that with an illegal address, so a
// range read by index fails as a whole if it crosses an INT.
const Variable* ModbusMap::bool_at_index(uint32_t index) const {
  const Variable* v = vars_.at(index);
  return v != nullptr && is_bool(*v) ? v : nullptr;
}

const ModbusMap::RegisterSpan* ModbusMap::span_at(uint32_t a) const {
  // The lower bound is tested first because the unsigned subtraction would wrap for a smaller
  // address.
  if (a < kVariableRegisterBase || a - kVariableRegisterBase >= span_of_register_.size()) return nullptr;
  return &spans_[span_of_register_[a - kVariableRegisterBase]];
}

// Splits a value into 16-bit words. A DINT of 0x12345678 becomes 0x1234, 0x5678 with the high word
// first, and 0x5678, 0x1234 with the low word first.
std::vector<uint16_t> ModbusMap::registers_of(const IecType& t, const IecValue& v) const {
  const std::size_t count = t.width <= 2 ? 1 : t.width / 2;
  std::vector<uint16_t> words(count);  // low word first
  uint64_t bits = v.bits;
  // Extends the sign over the whole register, so a SINT of -1 reads as 0xFFFF and not as 0x00FF.
  if (t.width == 1 && t.kind == IecKind::signed_int) bits = static_cast<uint64_t>(iec_signed(t, v));
  for (std::size_t k = 0; k < count; ++k) words[k] = static_cast<uint16_t>(bits >> (16 * k));
  if (order_ == ModbusWordOrder::high_first) std::reverse(words.begin(), words.end());
  return words;
}

// The inverse of registers_of(), reading as many registers as the type takes; the caller makes
// sure they are there. *v is set only on success.
bool ModbusMap::value_of(const IecType& t, const uint16_t* registers, IecValue* v) const {
  const std::size_t count = t.width <= 2 ? 1 : t.width / 2;
  uint64_t bits = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const uint16_t word = order_ == ModbusWordOrder::high_first ? registers[count - 1 - k] : registers[k];
    bits |= static_cast<uint64_t>(word) << (16 * k);
  }
  if (t.width == 1) {
    // One byte in a register: SINT -128..127 sign-extended, the others 0..255.
    const bool fits = t.kind == IecKind::signed_int ? (bits <= 0x7F || bits >= 0xFF80) : bits <= 0xFF;
    if (!fits) return false;
    bits &= 0xFF;
  }
  *v = IecValue(bits);
  return true;
}

// The first match wins. The force states by index have to be tested before the values by index,
// since their addresses are also above kByIndexBase: 2005 is the force state of index 5, 1005 its
// value. The force state by index exists for variables of every type, the value only for BOOL.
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
  // Counted in 32 bits, so a request running past address 65535 does not wrap round to 0; it meets
  // an address that has to resolve like the others.
  for (uint32_t a = address; a < uint32_t{address} + count; ++a) {
    const Bit b = table == ModbusTable::coils ? coil_at(a) : discrete_input_at(a);
    if (b.variable == nullptr) return kModbusIllegalAddress;
    resolved.push_back(b);
  }
  bits->clear();
  for (const Bit& b : resolved) {
    // Force states come from the snapshot's list of forces, so they can be read before the first
    // sample has been taken.
    if (b.force_state) {
      bits->push_back(is_forced(s, b.variable->index) ? 1 : 0);
      continue;
    }
    const uint32_t i = b.variable->index;
    // By now *bits may hold part of the answer; it is complete only with kModbusOk.
    if (s.samples == 0 || i >= s.sample.values.size() || !s.sample.values[i]) return kModbusDeviceFailure;
    bits->push_back(*s.sample.values[i] != 0 ? 1 : 0);
  }
  return kModbusOk;
}

ModbusAnswer ModbusMap::read_registers(ModbusTable table, uint16_t address, uint16_t count,
                                       const Snapshot& s, std::vector<uint16_t>* registers) const {
  if (table != ModbusTable::holding_registers && table != ModbusTable::input_registers) return kModbusIllegalFunction;
  if (address >= kVariableRegisterBase) {
    // The variables' registers, the same in both tables.
    std::vector<const RegisterSpan*> resolved;
    for (uint32_t a = address; a < uint32_t{address} + count; ++a) {
      const RegisterSpan* span = span_at(a);
      if (span == nullptr) return kModbusIllegalAddress;
      // One entry per register, so a value's span appears once for each of its registers that was
      // asked for.
      resolved.push_back(span);
    }
    if (s.samples == 0) return kModbusDeviceFailure;
    registers->clear();
    // The inner loop advances k, one value at a time. A read that starts at the second register of
    // a DINT enters with w = 1 and takes one word; each later value starts at w = 0.
    for (uint32_t k = 0; k < resolved.size();) {
      const RegisterSpan& span = *resolved[k];
      const uint32_t i = span.variable->index;
      if (i >= s.sample.values.size() || !s.sample.values[i]) return kModbusDeviceFailure;
      const std::vector<uint16_t> words = registers_of(*span.type, *s.sample.values[i]);
      // A read may begin or end inside a value.
      for (uint32_t w = uint32_t{address} + k - span.address; w < span.count && k < resolved.size(); ++w, ++k) {
        registers->push_back(words[w]);
      }
    }
    return kModbusOk;
  }
  if (table == ModbusTable::holding_registers) {
    // Also refuses a request that starts in this fixed block and runs beyond its end.
    if (uint32_t{address} + count > kHoldingRegisterCount) return kModbusIllegalAddress;
    registers->assign(1, static_cast<uint16_t>(std::min<std::size_t>(s.forced.size(), 0xFFFF)));
    return kModbusOk;
  }
  if (uint32_t{address} + count > kInputRegisterCount) return kModbusIllegalAddress;
  if (s.samples == 0) return kModbusDeviceFailure;
  // Without the library's statistics their registers read 0.
  const PLC_CYCLE_STATS stats = s.cycle_stats.value_or(PLC_CYCLE_STATS{});
  std::vector<uint16_t> all(kInputRegisterCount, 0);
  // These counters have the low word at the lower address whatever order_ says; that setting
  // applies to the variables' registers only. Bits above the 32nd are dropped, so a larger count
  // wraps.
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

// Plans one request per coil at most, judged against the snapshot and not against earlier coils of
// the same write. *requests stays untouched unless the answer is kModbusOk.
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
    // A variable's own coil is written once or forced, depending on writes_; a force-state coil
    // goes to the branches below.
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
      // Reached only for a variable not yet forced; one already forced was passed over above, so
      // its force keeps its value.
      const uint32_t i = v.index;
      if (s.samples == 0 || i >= s.sample.values.size() || !s.sample.values[i]) return kModbusDeviceFailure;
      planned.push_back(ForceRequest{ForceRequest::Kind::set, i, {uint8_t(*s.sample.values[i] != 0 ? 1 : 0)}, {}});
    } else if (is_forced(s, v.index)) {
      // FALSE for a variable that is not forced plans nothing and still counts as accepted.
      planned.push_back(ForceRequest{ForceRequest::Kind::release, v.index, {}, {}});
    }
  }
  *requests = std::move(planned);
  return kModbusOk;
}

ModbusAnswer ModbusMap::plan_register_writes(uint16_t address, const std::vector<uint16_t>& values,
                                             std::vector<ForceRequest>* requests) const {
  // Needed before front() is read below.
  if (values.empty()) return kModbusIllegalValue;
  if (address < kVariableRegisterBase) {
    if (uint32_t{address} + values.size() > kHoldingRegisterCount) return kModbusIllegalAddress;
    // Zero is the only value this register takes: it releases every force, while reading it gives
    // their number.
    if (values.front() != 0) return kModbusIllegalValue;
    *requests = {ForceRequest{ForceRequest::Kind::release_all, 0, {}, {}}};
    return kModbusOk;
  }
  // Goes through all addresses first, so a bad one at the end is reported before any wrong value,
  // and span_at() cannot return null in the loop below.
  for (uint32_t a = address; a < uint32_t{address} + values.size(); ++a) {
    if (span_at(a) == nullptr) return kModbusIllegalAddress;
  }
  std::vector<ForceRequest> planned;
  for (std::size_t k = 0; k < values.size();) {
    // For a DINT at offsets 1 and 2, a write of offset 2 alone fails as it does not start at the
    // span's address, and a write of offset 1 alone fails because two registers would be needed.
    const RegisterSpan& span = *span_at(address + static_cast<uint32_t>(k));
    // Every register of the value, from its first: a part of one is no value.
    if (span.address != address + k || k + span.count > values.size()) return kModbusIllegalValue;
    IecValue value;
    if (!value_of(*span.type, values.data() + k, &value)) return kModbusIllegalValue;
    // With --modbus-writes value the value is written once, as a coil's is
    // (a bound variable's would not stay: refused).
    const bool by_value = writes_ == ModbusWrites::value;
    if (by_value && span.variable->kind == "bound") return kModbusIllegalValue;
    planned.push_back(ForceRequest{by_value ? ForceRequest::Kind::value : ForceRequest::Kind::set, span.variable->index,
                                   iec_encode(*span.type, value), {}});
    // Moves to the first register of the next value, which the start check above relies on.
    k += span.count;
  }
  *requests = std::move(planned);
  return kModbusOk;
}

// Describes what the functions above do, in text kept by hand: a changed address rule or write
// rule has to be changed here as well.
std::vector<ModbusMapRow> ModbusMap::rows() const {
  std::vector<ModbusMapRow> out;
  // v is null for a row that covers a range or a statistic; its variable and type are then left
  // unset.
  auto row = [&](const char* table, uint32_t address, std::size_t count, const Variable* v, const char* functions,
                 std::string what) {
    ModbusMapRow r;
    r.table = table;
    r.address = address;
    r.count = static_cast<uint32_t>(count);
    if (v != nullptr) {
      r.variable = v->name;
      r.type = v->type;
    }
    r.functions = functions;
    r.what = std::move(what);
    out.push_back(std::move(r));
  };
  const std::size_t n = vars_.rows().size();
  for (std::size_t a = 0; a < discrete_inputs_.size(); ++a) {
    row("discrete input", static_cast<uint32_t>(a), 1, discrete_inputs_[a], "read 2", discrete_inputs_[a]->name);
  }
  if (n > 0) row("discrete input", kByIndexBase, n, nullptr, "read 2", "debug index = address - 1000, BOOL only");
  const bool by_value = writes_ == ModbusWrites::value;
  const char* write = by_value ? "read 1; write 5, 15 sets the value" : "read 1; write 5, 15 forces";
  const char* force_write = by_value ? "write TRUE forces at the value now, FALSE releases" : "write FALSE releases";
  for (std::size_t a = 0; a < coils_.size(); ++a) {
    row("coil", static_cast<uint32_t>(a), 1, coils_[a], write, coils_[a]->name);
  }
  if (!coils_.empty()) {
    row("coil", kForceStateBase, coils_.size(), nullptr, "read 1; write 5, 15",
        std::string("coil address - 100 is forced: TRUE while forced; ") + force_write);
  }
  if (n > 0) {
    row("coil", kByIndexBase, n, nullptr, "read 1; write 5, 15",
        std::string("debug index = address - 1000, BOOL only: value; ") +
            (by_value ? "write sets it, not for bound ones" : "write forces"));
    row("coil", kForceStateByIndexBase, n, nullptr, "read 1; write 5, 15",
        std::string("debug index = address - 2000 is forced: TRUE while forced; ") + force_write);
  }
  // Indexed by register address up to kLogCountLow, so the texts have to keep the order of the
  // registers, one for each.
  const char* registers[] = {"tick, low word", "tick, high word", "cycles measured, low word",
                             "cycles measured, high word", "lost ticks, low word", "lost ticks, high word",
                             "wake-up latency p50, us (upper end of its bucket)",
                             "wake-up latency p99, us (upper end of its bucket)",
                             "wake-up latency max, us"};
  for (uint16_t a = 0; a < kLogCountLow; ++a) row("input register", a, 1, nullptr, "read 4", registers[a]);
  for (uint16_t level = 0; level < 4; ++level) {
    for (uint16_t high = 0; high < 2; ++high) {
      row("input register", kLogCountLow + 2u * level + high, 1, nullptr, "read 4",
          "log messages at level " + std::to_string(level) + (high ? ", high word" : ", low word"));
    }
  }
  const char* order = order_ == ModbusWordOrder::high_first ? "high word first" : "low word first";
  // Names the word order only where there is more than one register: an INT gets just its type, a
  // DINT also "high word first" or "low word first".
  auto layout = [&](const RegisterSpan& span) {
    std::string what = span.variable->name + " (" + span.type->name;
    if (span.count > 1) what += std::string(", ") + order;
    if (span.type->kind == IecKind::real) what += ", IEEE 754";
    if (iec_has_literal(*span.type)) what += ", ns";
    return what + ")";
  };
  for (const RegisterSpan& span : spans_) {
    row("input register", span.address, span.count, span.variable, "read 4", layout(span));
  }
  row("holding register", 0, 1, nullptr, "read 3; write 6, 16", "forces now; write 0 releases every force");
  // The same spans a second time, since both register tables share them; only here can they be
  // written.
  for (const RegisterSpan& span : spans_) {
    row("holding register", span.address, span.count, span.variable, "read 3; write 6, 16",
        layout(span) + (by_value ? ", a write sets its value once" : ", a write forces it"));
  }
  return out;
}

std::vector<std::string> ModbusMap::describe() const {
  std::vector<std::string> lines;
  char text[400];
  std::snprintf(text, sizeof text, "%-17s %-11s %s", "table", "address", "what (function codes)");
  lines.emplace_back(text);
  for (const ModbusMapRow& r : rows()) {
    const std::string address =
        r.count == 1 ? std::to_string(r.address) : std::to_string(r.address) + ".." + std::to_string(r.address + r.count - 1);
    // snprintf cuts a line that would not fit into text, so a very long name shortens the line.
    std::snprintf(text, sizeof text, "%-17s %-11s %s (%s)", r.table.c_str(), address.c_str(), r.what.c_str(),
                  r.functions.c_str());
    lines.emplace_back(text);
  }
  return lines;
}

// Accepts a bare port, which keeps the default address of ModbusEndpoint, or ADDR:PORT. *endpoint
// is written only when both parts are good.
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
    // Running while at equals the size lets "1.2.3." yield an empty last part, which is refused.
    while (good && at <= e.address.size()) {
      std::size_t end = e.address.find('.', at);
      if (end == std::string::npos) end = e.address.size();
      const std::string part = e.address.substr(at, end - at);
      // The length and digit tests come before stoi, which would throw on other text. A leading
      // zero is refused, so "010" is no part but "0" is.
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
  // With at most five digits stol cannot overflow; 99999 gets this far and is refused here.
  if (!digits || std::stol(port) > 65535) {
    return fail(error, "takes [ADDR:]PORT with a port of 0 to 65535, not '" + text + "'");
  }
  e.port = static_cast<uint16_t>(std::stol(port));
  *endpoint = e;
  return true;
}

}  // namespace host
