// Sparkplug B payloads for the edge node, on protobuf-c's code generated
// from host/mqtt/sparkplug_b.proto. Divided as a message is made:
//
//   types     the IEC types' Sparkplug data types, and a traced value as
//             its metric carries it
//   metrics   one protobuf-c Metric filled from a name, alias, type, value
//   messages  birth, data, death: the metrics gathered, packed to bytes
//   commands  an NCMD unpacked and turned into requests, or refused
#include "host/sparkplug.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "host/cycle_stats.h"
#include "host/errors.h"
#include "sparkplug_b.pb-c.h"

namespace host::sparkplug {
namespace {

using PbMetric = SparkplugB__Payload__Metric;
using PbPayload = SparkplugB__Payload;

// Aliases of the node's own metrics; the variables' start at kVariableAliasBase.
enum NodeAlias : uint64_t {
  kAliasRebirth = 1,
  kAliasReleaseForces = 2,
  kAliasCycleRate = 10,
  kAliasLostTicks = 11,
  kAliasLatencyP99 = 12,
  kAliasLatencyMax = 13,
  kAliasTickPeriod = 14,
  kAliasDropped = 15,
};

struct TypeRow {
  const char* iec;
  DataType type;
  unsigned bits;     // width of the IEC value, for sign extension and range checks
  bool is_signed;
};

// TIME and TOD: nanoseconds as Int64; DATE and DT: DateTime in ms.
constexpr TypeRow kTypes[] = {
    {"BOOL", kBoolean, 1, false},  {"SINT", kInt8, 8, true},     {"INT", kInt16, 16, true},
    {"DINT", kInt32, 32, true},    {"LINT", kInt64, 64, true},   {"USINT", kUInt8, 8, false},
    {"UINT", kUInt16, 16, false},  {"UDINT", kUInt32, 32, false}, {"ULINT", kUInt64, 64, false},
    {"BYTE", kUInt8, 8, false},    {"WORD", kUInt16, 16, false}, {"DWORD", kUInt32, 32, false},
    {"LWORD", kUInt64, 64, false}, {"REAL", kFloat, 32, false},  {"LREAL", kDouble, 64, false},
    {"STRING", kString, 0, false}, {"TIME", kInt64, 64, true},   {"TOD", kInt64, 64, true},
    {"DATE", kDateTime, 64, true}, {"DT", kDateTime, 64, true},
};

const TypeRow* row_of(const std::string& iec) {
  for (const TypeRow& r : kTypes) {
    if (iec == r.iec) return &r;
  }
  return nullptr;
}

// Keeps the low `bits` bits, then flips the sign bit and subtracts it, which carries it into the
// upper bits. For 8 bits, 0xFF becomes 0x7F, and minus 0x80 that is -1; 0x05 becomes 0x85, and
// minus 0x80 that is 5. `bits` must be at least 1, as the shift uses bits - 1.
int64_t sign_extend(uint64_t raw, unsigned bits) {
  if (bits >= 64) return static_cast<int64_t>(raw);
  const uint64_t sign = uint64_t{1} << (bits - 1);
  raw &= (sign << 1) - 1;
  return static_cast<int64_t>((raw ^ sign) - sign);
}

// Which protobuf field carries an integer: long_value for these types, int_value for the rest.
// UInt32 goes in long_value too, although it would fit in 32 bits. value_of() and make_metric()
// both ask here, so the number's form and its field agree.
bool uses_long(uint32_t type) {
  return type == kInt64 || type == kUInt32 || type == kUInt64 || type == kDateTime;
}

Value number_value(uint64_t number) {
  Value v;
  v.null = false;
  v.number = number;
  return v;
}

Value double_value(double d) {
  Value v;
  v.null = false;
  v.is_double = true;
  std::memcpy(&v.number, &d, sizeof d);
  return v;
}

Value bool_value(bool b) {
  Value v;
  v.null = false;
  v.is_bool = true;
  v.number = b ? 1 : 0;
  return v;
}

// A metric as protobuf-c takes it; `name` and the value's text must outlive it.
PbMetric make_metric(const std::string* name, std::optional<uint64_t> alias, uint32_t type, const Value& value,
                     uint64_t now_ms) {
  PbMetric m = SPARKPLUG_B__PAYLOAD__METRIC__INIT;
  if (name != nullptr) m.name = const_cast<char*>(name->c_str());
  if (alias) {
    m.has_alias = true;
    m.alias = *alias;
  }
  m.has_timestamp = true;
  m.timestamp = now_ms;
  m.has_datatype = true;
  m.datatype = type;
  if (value.null) {
    m.has_is_null = true;
    m.is_null = true;
    return m;
  }
  if (value.is_bool) {
    m.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
    m.boolean_value = value.number != 0;
  } else if (value.is_float) {
    m.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_FLOAT_VALUE;
    uint32_t bits = static_cast<uint32_t>(value.number);
    std::memcpy(&m.float_value, &bits, sizeof bits);
  } else if (value.is_double) {
    m.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
    std::memcpy(&m.double_value, &value.number, sizeof value.number);
  } else if (value.is_string) {
    m.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_STRING_VALUE;
    m.string_value = const_cast<char*>(value.text.c_str());
  } else if (uses_long(type)) {
    m.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_LONG_VALUE;
    m.long_value = value.number;
  } else {
    m.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_INT_VALUE;
    m.int_value = static_cast<uint32_t>(value.number);
  }
  return m;
}

// Metrics and the storage they point into, gathered for one message.
struct Message {
  std::vector<PbMetric> metrics;
  // Each name has its own heap string, so the pointers in `metrics` stay valid when this vector
  // grows. Strings held in the vector itself could move, short ones with their characters inside.
  std::vector<std::unique_ptr<std::string>> names;

  void add(const std::string* name, std::optional<uint64_t> alias, uint32_t type, const Value& value, uint64_t now) {
    // Keeps only pointers to `name` and to the text of a string value: both must live until
    // pack(), so no temporary string value may be passed.
    metrics.push_back(make_metric(name, alias, type, value, now));
  }
  void add_named(const std::string& name, std::optional<uint64_t> alias, uint32_t type, const Value& value,
                 uint64_t now) {
    names.push_back(std::make_unique<std::string>(name));
    add(names.back().get(), alias, type, value, now);
  }
  std::vector<uint8_t> pack(std::optional<uint64_t> seq, uint64_t now_ms) {
    // Taken only now, because push_back may have moved the metrics while they were gathered.
    std::vector<PbMetric*> pointers;
    for (PbMetric& m : metrics) pointers.push_back(&m);
    PbPayload p = SPARKPLUG_B__PAYLOAD__INIT;
    p.has_timestamp = true;
    p.timestamp = now_ms;
    p.n_metrics = pointers.size();
    p.metrics = pointers.data();
    if (seq) {
      p.has_seq = true;
      p.seq = *seq;
    }
    std::vector<uint8_t> bytes(sparkplug_b__payload__get_packed_size(&p));
    sparkplug_b__payload__pack(&p, bytes.data());
    return bytes;
  }
};

Value int64_value(int64_t n) { return number_value(static_cast<uint64_t>(n)); }

// With `before` null (a birth) each figure is added; otherwise only those that differ from it.
// Without cycle statistics the PLC figures go out as nulls, while the count of dropped changes
// comes from the caller and has a value either way.
void add_figures(Message& m, const Figures& f, const Figures* before, uint64_t now) {
  auto changed = [&](auto member) { return before == nullptr || f.*member != before->*member; };
  auto value = [&](Value v) { return f.available ? v : Value{}; };
  if (changed(&Figures::cycle_rate) || (before && before->available != f.available)) {
    m.add_named("PLC/Cycle Rate", kAliasCycleRate, kDouble, value(double_value(f.cycle_rate)), now);
  }
  if (changed(&Figures::lost_ticks)) m.add_named("PLC/Lost Ticks", kAliasLostTicks, kUInt64, value(number_value(f.lost_ticks)), now);
  if (changed(&Figures::latency_p99_ns)) {
    m.add_named("PLC/Latency p99 ns", kAliasLatencyP99, kInt64, value(int64_value(f.latency_p99_ns)), now);
  }
  if (changed(&Figures::latency_max_ns)) {
    m.add_named("PLC/Latency max ns", kAliasLatencyMax, kInt64, value(int64_value(f.latency_max_ns)), now);
  }
  if (changed(&Figures::dropped)) m.add_named("MQTT/Changes Dropped", kAliasDropped, kUInt64, number_value(f.dropped), now);
}

// Data messages name metrics by alias alone: drop the names again.
void aliases_only(Message& m) {
  for (PbMetric& metric : m.metrics) {
    if (metric.has_alias) metric.name = nullptr;
  }
}

bool valid_node_part(const std::string& part) {
  return !part.empty() && part.find_first_of("/+#") == std::string::npos;
}

}  // namespace

DataType datatype_of(const std::string& iec_type) {
  const TypeRow* r = row_of(iec_type);
  return r != nullptr ? r->type : kUnknown;
}

const char* datatype_name(uint32_t datatype) {
  static constexpr const char* kNames[] = {"Unknown", "Int8",  "Int16", "Int32",   "Int64",  "UInt8",  "UInt16",
                                           "UInt32",  "UInt64", "Float", "Double", "Boolean", "String", "DateTime"};
  return datatype < std::size(kNames) ? kNames[datatype] : "Unknown";
}

Value value_of(const std::string& iec_type, const RawValue& raw) {
  const TypeRow* r = row_of(iec_type);
  if (r == nullptr || !raw) return {};
  const uint64_t bits = raw->bits;
  switch (r->type) {
    case kBoolean: return bool_value(bits != 0);
    case kFloat: {
      Value v = number_value(bits & 0xFFFFFFFFu);
      v.is_float = true;
      return v;
    }
    case kDouble: {
      Value v = number_value(bits);
      v.is_double = true;
      return v;
    }
    case kString: {
      Value v;
      v.null = false;
      v.is_string = true;
      v.text = raw->text;
      return v;
    }
    // The division drops what is below a millisecond, so 1999999 ns gives 1 ms and changes smaller
    // than that may go unnoticed.
    case kDateTime: return int64_value(sign_extend(bits, 64) / 1000000);  // ns to ms
    default:
      if (r->is_signed) {
        const int64_t n = sign_extend(bits, r->bits);
        // Narrow signed values are widened to 32 bits in two's complement: INT 0xFFFB is -5 and
        // goes out as 0xFFFFFFFB in int_value. A LINT fills long_value the same way with 64 bits.
        return number_value(uses_long(r->type) ? static_cast<uint64_t>(n) : static_cast<uint32_t>(static_cast<int32_t>(n)));
      }
      return number_value(r->bits >= 64 ? bits : bits & ((uint64_t{1} << r->bits) - 1));
  }
}

bool parse_node_id(const std::string& text, std::string* group, std::string* node, std::string* error) {
  const auto slash = text.find('/');
  // Splits at the first '/'; a second one lands in the node part and is refused there, so "a/b/c"
  // and "a/" both fail. The outputs are written only on success.
  if (slash == std::string::npos || !valid_node_part(text.substr(0, slash)) || !valid_node_part(text.substr(slash + 1))) {
    return fail(error, "takes GROUP/NODE (two names without '/', '+' or '#'), not '" + text + "'");
  }
  *group = text.substr(0, slash);
  *node = text.substr(slash + 1);
  return true;
}

Figures figures_of(const std::optional<PLC_CYCLE_STATS>& stats, uint64_t tick_ns, uint64_t dropped) {
  Figures f;
  f.dropped = dropped;
  // No cycles yet means no rate or latency to report, and returning here keeps the divisor below
  // from being zero.
  if (!stats || stats->cycles == 0) return f;
  f.available = true;
  if (tick_ns > 0) {
    // The tick frequency times the share of cycles in cycles plus lost ticks: 900 cycles and 100
    // lost at a tick of 1000000 ns give 0.9 / 0.001 = 900 cycles/s. Rounding to hundredths keeps
    // tiny changes from being sent as new figures.
    const double rate = static_cast<double>(stats->cycles) / static_cast<double>(stats->cycles + stats->lost_ticks) /
                        (static_cast<double>(tick_ns) / 1e9);
    f.cycle_rate = std::round(rate * 100) / 100;
  }
  f.lost_ticks = stats->lost_ticks;
  f.latency_p99_ns = latency_percentile_ns(*stats, 99);
  f.latency_max_ns = stats->latency_max_ns;
  return f;
}

// Variables whose type has no Sparkplug form are left out of births and data. The entries point
// into the table's rows, which must outlive the node and stay in place.
EdgeNode::EdgeNode(const VariableTable& variables, std::string group, std::string node, uint64_t tick_ns)
    : table_(variables), group_(std::move(group)), node_(std::move(node)), tick_ns_(tick_ns) {
  for (const Variable& v : variables.rows()) {
    const DataType type = datatype_of(v.type);
    if (type != kUnknown) variables_.push_back({&v, type, {}});
  }
}

std::string EdgeNode::topic(const char* message_type) const {
  return std::string(kNamespace) + "/" + group_ + "/" + message_type + "/" + node_;
}

// Must be given the bdSeq of the birth it belongs to, by which a host matches the two. It carries
// no seq and leaves the node's counter alone.
std::vector<uint8_t> EdgeNode::death(uint64_t bd_seq, uint64_t now_ms) const {
  Message m;
  m.add_named("bdSeq", std::nullopt, kInt64, number_value(bd_seq), now_ms);
  return m.pack(std::nullopt, now_ms);
}

// Starts a session: names and aliases are announced together, and seq_, figures_ and each
// variable's last value are reset to what this message says. data() sends differences from that
// state, so a birth has to come first and has to be the one that is published.
std::vector<uint8_t> EdgeNode::birth(const Snapshot& s, uint64_t bd_seq, uint64_t dropped, uint64_t now_ms) {
  Message m;
  m.add_named("bdSeq", std::nullopt, kInt64, number_value(bd_seq), now_ms);
  m.add_named(kRebirth, kAliasRebirth, kBoolean, bool_value(false), now_ms);
  m.add_named(kReleaseForces, kAliasReleaseForces, kBoolean, bool_value(false), now_ms);
  m.add_named("PLC/Tick Period ns", kAliasTickPeriod, kUInt64, number_value(tick_ns_), now_ms);
  figures_ = figures_of(s.cycle_stats, tick_ns_, dropped);
  add_figures(m, figures_, nullptr, now_ms);
  for (Tracked& t : variables_) {
    // Before the first sample, or for an index the sample does not reach, the variable is still
    // announced, as a null.
    const RawValue raw = s.samples > 0 && t.variable->index < s.sample.values.size() ? s.sample.values[t.variable->index]
                                                                                     : RawValue{};
    t.last = value_of(t.variable->type, raw);
    m.add(&t.variable->name, kVariableAliasBase + t.variable->index, t.type, t.last, now_ms);
  }
  seq_ = 0;
  return m.pack(uint64_t{0}, now_ms);
}

// Gathers the variables that changed since the last birth(), data() or count_changes() and, when
// asked, the changed figures. With nothing to send it returns nullopt and leaves seq_ alone, so
// the numbers a host sees have no gap.
std::optional<std::vector<uint8_t>> EdgeNode::data(const Snapshot& s, bool with_figures, uint64_t dropped,
                                                   uint64_t now_ms) {
  Message m;
  if (s.samples > 0) {
    for (Tracked& t : variables_) {
      if (t.variable->index >= s.sample.values.size()) continue;
      const Value now = value_of(t.variable->type, s.sample.values[t.variable->index]);
      if (now == t.last) continue;
      // Stored before add(), which is given t.last and not `now`: a string metric points at its
      // text until pack(), and `now` ends with this round of the loop.
      t.last = now;
      m.add(nullptr, kVariableAliasBase + t.variable->index, t.type, t.last, now_ms);
    }
  }
  if (with_figures) {
    const Figures f = figures_of(s.cycle_stats, tick_ns_, dropped);
    add_figures(m, f, &figures_, now_ms);
    figures_ = f;
  }
  if (m.metrics.empty()) return std::nullopt;
  aliases_only(m);
  // The cast wraps the counter: after 255 comes 0, as Sparkplug's seq runs from 0 to 255.
  seq_ = static_cast<uint8_t>(seq_ + 1);
  return m.pack(uint64_t{seq_}, now_ms);
}

// Counts the variables data() would send and takes the new values as last without making a
// message. Changes counted here are therefore not sent by a later data(); only the next birth, or
// another change, shows the variable's value.
uint64_t EdgeNode::count_changes(const Snapshot& s) {
  uint64_t changes = 0;
  if (s.samples == 0) return 0;
  for (Tracked& t : variables_) {
    if (t.variable->index >= s.sample.values.size()) continue;
    const Value now = value_of(t.variable->type, s.sample.values[t.variable->index]);
    if (now == t.last) continue;
    t.last = now;
    ++changes;
  }
  return changes;
}

namespace {

// The bytes the debugger's force takes for a command's value, or a refusal.
std::string force_bytes(const Variable& v, const TypeRow& r, const PbMetric& m, std::vector<uint8_t>* bytes) {
  const std::size_t width = value_width(v.type);
  if (width == 0) return "plcctl cannot write a " + v.type + " (" + v.name + ")";
  uint64_t bits = 0;
  const std::string wrong = v.name + " is a " + v.type + " (" + datatype_name(r.type) + "): ";
  switch (m.value_case) {
    case SPARKPLUG_B__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE:
      if (r.type != kBoolean) return wrong + "a Boolean does not fit";
      bits = m.boolean_value ? 1 : 0;
      break;
    case SPARKPLUG_B__PAYLOAD__METRIC__VALUE_INT_VALUE:
    case SPARKPLUG_B__PAYLOAD__METRIC__VALUE_LONG_VALUE: {
      if (r.type == kFloat || r.type == kDouble || r.type == kString) return wrong + "an integer does not fit";
      const bool is_long = m.value_case == SPARKPLUG_B__PAYLOAD__METRIC__VALUE_LONG_VALUE;
      const uint64_t raw = is_long ? m.long_value : m.int_value;
      if (r.type == kBoolean) {
        if (raw > 1) return wrong + "takes 0 or 1, not " + std::to_string(raw);
        bits = raw;
        break;
      }
      if (r.type == kDateTime) {
        bits = static_cast<uint64_t>(static_cast<int64_t>(raw) * 1000000);  // ms to ns
        break;
      }
      // Signed values come as two's complement of the field's width; one
      // that fits the type's own width unsigned is taken as its bits.
      const int64_t as_signed = is_long ? static_cast<int64_t>(raw) : static_cast<int32_t>(static_cast<uint32_t>(raw));
      if (r.bits >= 64) {
        bits = raw;
      } else if (r.is_signed) {
        const int64_t lo = -(int64_t{1} << (r.bits - 1)), hi = (int64_t{1} << (r.bits - 1)) - 1;
        // For a SINT the range is -128 to 127: -5 arrives as 0xFFFFFFFB and is cut to 0xFB. 200 is
        // above it but below 256, so its bits 0xC8 are taken, which read as -56; 300 is refused.
        if (as_signed >= lo && as_signed <= hi) {
          bits = static_cast<uint64_t>(as_signed) & ((uint64_t{1} << r.bits) - 1);
        } else if (raw < (uint64_t{1} << r.bits)) {
          bits = raw;
        } else {
          return wrong + std::to_string(as_signed) + " is out of its range";
        }
      } else {
        if (raw >= (uint64_t{1} << r.bits)) return wrong + std::to_string(raw) + " is out of its range";
        bits = raw;
      }
      break;
    }
    case SPARKPLUG_B__PAYLOAD__METRIC__VALUE_FLOAT_VALUE:
    case SPARKPLUG_B__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE: {
      const double d = m.value_case == SPARKPLUG_B__PAYLOAD__METRIC__VALUE_FLOAT_VALUE ? m.float_value : m.double_value;
      if (r.type == kFloat) {
        const float f = static_cast<float>(d);
        uint32_t b = 0;
        std::memcpy(&b, &f, sizeof b);
        bits = b;
      } else if (r.type == kDouble) {
        std::memcpy(&bits, &d, sizeof d);
      } else {
        return wrong + "a real number does not fit";
      }
      break;
    }
    case SPARKPLUG_B__PAYLOAD__METRIC__VALUE_STRING_VALUE: {
      if (r.type != kString) return wrong + "a String does not fit";
      const std::string text = m.string_value != nullptr ? m.string_value : "";
      if (text.size() > PLC_STRING_MAX) {
        return wrong + "takes at most " + std::to_string(PLC_STRING_MAX) + " bytes, not " + std::to_string(text.size());
      }
      IecValue value;
      value.text = text;
      *bytes = iec_encode(*iec_type(v.type), value);
      return {};
    }
    default: return wrong + "the command carries no value plcctl can write";
  }
  bytes->resize(width);
  // Least significant byte first, whatever the host's byte order: 0x1234 in two bytes gives 34 12.
  for (std::size_t i = 0; i < width; ++i) (*bytes)[i] = static_cast<uint8_t>(bits >> (8 * i));
  return {};
}

// Frees the unpacked payload on each way out of decode_command(), which has several early returns.
// The metrics and their strings belong to it, so what the Command keeps must be copied.
struct Unpacked {
  PbPayload* p = nullptr;
  ~Unpacked() {
    if (p != nullptr) sparkplug_b__payload__free_unpacked(p, nullptr);
  }
};

}  // namespace

// decode_command() fills the result metric by metric and stops at the first one it refuses, so
// earlier metrics may already have left requests in it. They are removed here, so a caller gets
// either the whole command or just a reason.
Command EdgeNode::command(const uint8_t* bytes, std::size_t size) const {
  Command c = decode_command(bytes, size);
  if (!c.refused.empty()) {
    // Refused whole: nothing of it is done.
    c.forces.clear();
    c.written.clear();
    c.rebirth = c.release_all = false;
  }
  return c;
}

// Each metric is one of the node's own two commands or a force on a variable. A name decides when
// there is one; the alias counts only without it. Forces keep the payload's order, with one entry
// in `written` for each in `forces`, even when a variable appears twice.
Command EdgeNode::decode_command(const uint8_t* bytes, std::size_t size) const {
  Command c;
  Unpacked u;
  u.p = sparkplug_b__payload__unpack(nullptr, size, bytes);
  if (u.p == nullptr) {
    c.refused = "the payload is not a Sparkplug B payload";
    return c;
  }
  for (std::size_t i = 0; i < u.p->n_metrics; ++i) {
    const PbMetric& m = *u.p->metrics[i];
    const std::string name = m.name != nullptr ? m.name : "";
    const bool is_true = m.value_case == SPARKPLUG_B__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE && m.boolean_value;
    if (name == kRebirth || (name.empty() && m.has_alias && m.alias == kAliasRebirth)) {
      // A true is kept even if a later metric says false; anything but a Boolean true asks for
      // nothing and is not refused.
      c.rebirth = c.rebirth || is_true;
      continue;
    }
    if (name == kReleaseForces || (name.empty() && m.has_alias && m.alias == kAliasReleaseForces)) {
      c.release_all = c.release_all || is_true;
      continue;
    }
    const Variable* v = nullptr;
    if (!name.empty()) {
      std::string why;
      v = table_.find(name, &why);
      if (v == nullptr) {
        c.refused = "metric '" + name + "': " + why;
        return c;
      }
    } else if (m.has_alias && m.alias >= kVariableAliasBase) {
      v = table_.at(static_cast<uint32_t>(m.alias - kVariableAliasBase));
    }
    if (v == nullptr) {
      c.refused = m.has_alias ? "no metric has alias " + std::to_string(m.alias) : "a metric without name or alias";
      return c;
    }
    const TypeRow* r = row_of(v->type);
    if (r == nullptr) {
      c.refused = v->name + " is a " + v->type + ", which this node does not carry";
      return c;
    }
    ForceRequest request;
    request.index = v->index;
    request.who = "plcctl mqtt";
    // Tested before the value: a null metric releases the variable's force, and force_bytes()
    // would refuse it for carrying no value.
    if (m.has_is_null && m.is_null) {
      request.kind = ForceRequest::Kind::release;
    } else {
      request.kind = ForceRequest::Kind::set;
      if (std::string why = force_bytes(*v, *r, m, &request.bytes); !why.empty()) {
        c.refused = why;
        return c;
      }
    }
    c.written.push_back(v->name);
    c.forces.push_back(std::move(request));
  }
  return c;
}

}  // namespace host::sparkplug
