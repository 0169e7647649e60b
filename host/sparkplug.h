// Sparkplug B for plcctl's MQTT edge node: what the messages hold, apart
// from the connection that carries them (host/mqtt_edge_node.cpp), so that
// every byte of a birth, a death, a data message and a command's decoding
// is tested without a broker.
//
//   topics    spBv1.0/GROUP/NBIRTH|NDEATH|NDATA|NCMD/NODE
//   metrics   one per row of the variables file, by its full name, with
//             the Sparkplug data type of its IEC type and alias = 1000 +
//             its debug index; then the node's own (Node Control/...,
//             bdSeq) and the PLC's figures (PLC/...), aliases below 1000
//   birth     seq 0, every metric with its value now (a variable plcctl
//             cannot read yet is sent with is_null), the aliases beside
//             the names; what a later data message compares against
//   data      only the metrics whose value changed since the last birth or
//             data message, by alias alone; seq counts on from the birth,
//             0..255 and round again
//   death     bdSeq alone, no seq: the will the broker sends when the node
//             vanishes, and what the node sends itself before it leaves
//   commands  NCMD decoded into one batch of force requests (a metric with
//             a value forces the variable; with is_null releases its
//             force), a rebirth, a release of every force, or a refusal
//             in words; names as plcctl takes them, or aliases
//
// Types: BOOL Boolean; SINT, INT, DINT, LINT Int8..Int64; USINT, BYTE
// UInt8; UINT, WORD UInt16; UDINT, DWORD UInt32; ULINT, LWORD UInt64; REAL
// Float; LREAL Double; STRING String; TIME and TOD Int64 (nanoseconds, as
// plcctl's JSON gives them); DATE and DT DateTime (milliseconds since 1970).
// Int8..Int32, UInt8 and UInt16 go in int_value (signed ones as 32-bit two's
// complement), Int64, UInt32, UInt64 and DateTime in long_value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/run_monitor.h"
#include "host/variables_file.h"

namespace host::sparkplug {

enum DataType : uint32_t {
  kUnknown = 0,
  kInt8 = 1,
  kInt16 = 2,
  kInt32 = 3,
  kInt64 = 4,
  kUInt8 = 5,
  kUInt16 = 6,
  kUInt32 = 7,
  kUInt64 = 8,
  kFloat = 9,
  kDouble = 10,
  kBoolean = 11,
  kString = 12,
  kDateTime = 13,
};

constexpr const char* kNamespace = "spBv1.0";
constexpr const char* kRebirth = "Node Control/Rebirth";
constexpr const char* kReleaseForces = "Node Control/Release Forces";
constexpr uint64_t kVariableAliasBase = 1000;

// The data type of an IEC type's values; kUnknown for one this node cannot carry.
DataType datatype_of(const std::string& iec_type);
const char* datatype_name(uint32_t datatype);

// A metric's value as it goes on the wire; `null` for a value not known.
struct Value {
  bool null = true;
  uint64_t number = 0;  // int_value / long_value, or the bits of a float / double
  bool is_float = false, is_double = false, is_bool = false, is_string = false;
  std::string text;
  friend bool operator==(const Value& a, const Value& b) {
    return a.null == b.null && a.number == b.number && a.is_float == b.is_float && a.is_double == b.is_double &&
           a.is_bool == b.is_bool && a.is_string == b.is_string && a.text == b.text;
  }
};

// A traced value of a variable of `iec_type` as its metric carries it.
Value value_of(const std::string& iec_type, const RawValue& raw);

// "GROUP/NODE" -> its two parts; false with *error when either is empty or
// holds '/', '+' or '#'.
bool parse_node_id(const std::string& text, std::string* group, std::string* node, std::string* error);

// The PLC's figures as the node reports them.
struct Figures {
  double cycle_rate = 0;      // cycles/s by the PLC's own figures, 2 decimals
  uint64_t lost_ticks = 0;
  int64_t latency_p99_ns = 0; // the upper end of the bucket 99 % of the wake-ups stayed under
  int64_t latency_max_ns = 0;
  uint64_t dropped = 0;       // value changes not sent while disconnected
  bool available = false;     // the library measures its cycles
};
Figures figures_of(const std::optional<PLC_CYCLE_STATS>& stats, uint64_t tick_ns, uint64_t dropped);

// What an NCMD asks for.
struct Command {
  bool rebirth = false;
  bool release_all = false;
  std::vector<ForceRequest> forces;  // set / release, one batch
  std::vector<std::string> written;  // the variables the batch changes, for a refusal's note
  std::string refused;               // non-empty: nothing of it is done
};

class EdgeNode {
 public:
  EdgeNode(const VariableTable& variables, std::string group, std::string node, uint64_t tick_ns);

  std::string topic(const char* message_type) const;

  // The death certificate of the session numbered `bd_seq`.
  std::vector<uint8_t> death(uint64_t bd_seq, uint64_t now_ms) const;
  // The birth of a session: seq 0, every metric; the values become the
  // ones later data messages compare against.
  std::vector<uint8_t> birth(const Snapshot& s, uint64_t bd_seq, uint64_t dropped, uint64_t now_ms);
  // The changed metrics since the last birth or data message, as a data
  // message with the next seq; nullopt when nothing changed. The figures
  // are compared only when `with_figures` (they move slowly and are
  // looked at about once a second).
  std::optional<std::vector<uint8_t>> data(const Snapshot& s, bool with_figures, uint64_t dropped, uint64_t now_ms);
  // How many variables' values differ from the last ones seen, which
  // become these: what a node that cannot send counts as dropped.
  uint64_t count_changes(const Snapshot& s);

  Command command(const uint8_t* bytes, std::size_t size) const;

  uint8_t last_seq() const { return seq_; }
  std::size_t metric_count() const { return variables_.size() + 8; }

 private:
  Command decode_command(const uint8_t* bytes, std::size_t size) const;
  struct Tracked {
    const Variable* variable;
    DataType type;
    Value last;
  };
  const VariableTable& table_;
  std::string group_, node_;
  uint64_t tick_ns_;
  std::vector<Tracked> variables_;
  Figures figures_;
  uint8_t seq_ = 0;
};

}  // namespace host::sparkplug
