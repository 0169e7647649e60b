// The edge node's Sparkplug B messages, decoded again with protobuf-c from
// the bytes it would publish: the birth's metrics, data by exception, seq
// round the clock, the death, and what a command becomes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/sparkplug.h"
#include "sparkplug_b.pb-c.h"

namespace {

namespace sp = host::sparkplug;
using Payload = SparkplugB__Payload;
using Metric = SparkplugB__Payload__Metric;

// Owns the unpacked message, which is null when the bytes do not parse. Both lookups read through
// p without a test, and the metrics they return point into the message, so they are valid only as
// long as this object lives.
struct Decoded {
  // The message is unpacked into memory of its own, so the bytes may be a temporary. The deleter
  // hands the whole tree back to protobuf-c, which allocated it.
  explicit Decoded(const std::vector<uint8_t>& bytes)
      : p(sparkplug_b__payload__unpack(nullptr, bytes.size(), bytes.data()), [](Payload* q) {
          if (q != nullptr) sparkplug_b__payload__free_unpacked(q, nullptr);
        }) {}
  // Metrics sent by alias alone have a null name and have to be skipped before the comparison.
  const Metric* named(const std::string& name) const {
    for (std::size_t i = 0; i < p->n_metrics; ++i) {
      if (p->metrics[i]->name != nullptr && name == p->metrics[i]->name) return p->metrics[i];
    }
    return nullptr;
  }
  const Metric* aliased(uint64_t alias) const {
    for (std::size_t i = 0; i < p->n_metrics; ++i) {
      // An alias that was not sent reads as 0, so the flag has to be tested with the number.
      if (p->metrics[i]->has_alias && p->metrics[i]->alias == alias) return p->metrics[i];
    }
    return nullptr;
  }
  std::unique_ptr<Payload, void (*)(Payload*)> p;
};

// A small variables file: three BOOLs (one bound) and a DINT.
host::VariableTable table() {
  host::VariableTable t;
  std::string error;
  EXPECT_TRUE(t.parse("index,name,kind,type\n0,PLANT.LAMP,value,BOOL\n1,PLANT.SWITCH,value,BOOL\n"
                      "2,CELL.LINE0.SWITCH,bound,BOOL\n3,CELL.LINE0.COUNT,value,DINT\n",
                      &error))
      << error;
  return t;
}

// Position i holds the value of variable i, and an empty value stands for a variable that is not
// traced. One sample is marked as published.
host::Snapshot snapshot(std::vector<host::RawValue> values) {
  host::Snapshot s;
  s.samples = 1;
  s.sample.tick = 5;
  s.sample.values = std::move(values);
  return s;
}

// Packs metrics as a host application would send them. The pointers are taken after the copy is
// complete, since a growing vector would move its elements. Names and texts are not copied, so
// they must live until this returns.
std::vector<uint8_t> command_bytes(const std::vector<Metric>& metrics) {
  std::vector<Metric> copy = metrics;
  std::vector<Metric*> pointers;
  for (Metric& m : copy) pointers.push_back(&m);
  Payload p = SPARKPLUG_B__PAYLOAD__INIT;
  p.n_metrics = pointers.size();
  p.metrics = pointers.data();
  // The packer writes without knowing the size of the buffer, so the exact size is computed first.
  std::vector<uint8_t> bytes(sparkplug_b__payload__get_packed_size(&p));
  sparkplug_b__payload__pack(&p, bytes.data());
  return bytes;
}

// A null name or an empty alias leaves that part out of the message. Tests of other value types
// start from this metric and replace the value.
Metric bool_metric(const char* name, std::optional<uint64_t> alias, bool value) {
  Metric m = SPARKPLUG_B__PAYLOAD__METRIC__INIT;
  m.name = const_cast<char*>(name);
  if (alias) {
    m.has_alias = true;
    m.alias = *alias;
  }
  // The values share one union, and this field decides which member is packed. A caller that
  // stores another member has to change it too.
  m.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
  m.boolean_value = value;
  return m;
}

TEST(SparkplugTypes, EveryIecTypeHasItsDataType) {
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"BOOL", 11}, {"SINT", 1}, {"INT", 2},    {"DINT", 3},  {"LINT", 4},   {"USINT", 5}, {"UINT", 6},
      {"UDINT", 7}, {"ULINT", 8}, {"BYTE", 5},  {"WORD", 6},  {"DWORD", 7},  {"LWORD", 8}, {"REAL", 9},
      {"LREAL", 10}, {"STRING", 12}, {"TIME", 4}, {"TOD", 4}, {"DATE", 13}, {"DT", 13},  {"WSTRING", 0}};
  // The bit strings BYTE to LWORD share the types of the unsigned integers of their width, TIME
  // and TOD go as LINT does, and WSTRING gives 0, for which there is no metric type.
  for (const auto& [iec, type] : cases) EXPECT_EQ(sp::datatype_of(iec), type) << iec;
}

TEST(SparkplugTypes, ValuesGoInTheFieldOfTheirWidthSignedAsTwosComplement) {
  struct Case {
    const char* iec;
    uint64_t raw;
    uint64_t number;
  };
  // SINT 0xFB has its top bit set, so widening to 32 bits fills the upper bytes with ones. USINT
  // 0xC8 has it set too but is unsigned and stays 200. DATE is divided by 1000000, from
  // nanoseconds to milliseconds, while TIME keeps its nanoseconds.
  const Case cases[] = {
      {"SINT", 0xFB, 0xFFFFFFFBu},                // -5 as 32-bit two's complement
      {"INT", 0xFED4, 0xFFFFFED4u},               // -300
      {"DINT", 0xFFFEEE90u, 0xFFFEEE90u},         // -70000
      {"LINT", static_cast<uint64_t>(-5000000000LL), static_cast<uint64_t>(-5000000000LL)},
      {"USINT", 0xC8, 200},
      {"UINT", 0xEA60, 60000},
      {"UDINT", 4000000000u, 4000000000u},
      {"BYTE", 0xA5, 0xA5},
      {"TIME", 1500000000, 1500000000},           // ns
      {"DATE", 86400000000000ULL, 86400000},      // ns since 1970 to ms
  };
  for (const Case& c : cases) {
    const sp::Value v = sp::value_of(c.iec, c.raw);
    EXPECT_FALSE(v.null) << c.iec;
    EXPECT_EQ(v.number, c.number) << c.iec;
  }
  // Null has two causes: no value was traced, or the type has no metric type, in which case a
  // value that is present does not help.
  EXPECT_TRUE(sp::value_of("BOOL", std::nullopt).null);
  EXPECT_TRUE(sp::value_of("WSTRING", 1).null);
  const float f = 1.5f;
  uint32_t bits = 0;
  // Copies the bit pattern without converting it: 1.5f is 0x3FC00000. The value carries these bits
  // in number and marks them with is_float.
  std::memcpy(&bits, &f, sizeof bits);
  EXPECT_TRUE(sp::value_of("REAL", bits).is_float);
  EXPECT_EQ(sp::value_of("REAL", bits).number, bits);
}

TEST(SparkplugNodeId, TakesTwoNamesWithoutWildcards) {
  std::string group, node, error;
  EXPECT_TRUE(sp::parse_node_id("Plant 1/Line 2", &group, &node, &error));
  EXPECT_EQ(group, "Plant 1");
  EXPECT_EQ(node, "Line 2");
  // Both names become levels of an MQTT topic, where a slash separates levels and + and # are
  // wildcards. A missing, empty or third part is refused as well; a space, as in the good example,
  // is allowed.
  for (const char* bad : {"Plant", "/Line", "Plant/", "Plant/Line/3", "Pl+ant/Line", "Plant/Li#ne"}) {
    EXPECT_FALSE(sp::parse_node_id(bad, &group, &node, &error)) << bad;
  }
}

TEST(SparkplugBirth, EveryVariableWithItsNameAliasTypeAndValueAndTheNodesOwnMetrics) {
  const host::VariableTable t = table();
  sp::EdgeNode edge(t, "Plant", "Line1", 10000000);
  EXPECT_EQ(edge.topic("NBIRTH"), "spBv1.0/Plant/NBIRTH/Line1");
  // The 7 comes back as bdSeq and the last argument as the timestamp. The fourth value is empty,
  // so the DINT is born as null.
  const Decoded birth(edge.birth(snapshot({1, 0, 0, std::nullopt}), 7, 0, 1700000000123));
  ASSERT_NE(birth.p, nullptr);
  EXPECT_TRUE(birth.p->has_seq);
  EXPECT_EQ(birth.p->seq, 0u);
  EXPECT_EQ(birth.p->timestamp, 1700000000123u);
  const Metric* bd = birth.named("bdSeq");
  ASSERT_NE(bd, nullptr);
  EXPECT_EQ(bd->datatype, sp::kInt64);
  EXPECT_EQ(bd->long_value, 7u);
  for (const host::Variable& v : t.rows()) {
    const Metric* m = birth.named(v.name);
    ASSERT_NE(m, nullptr) << v.name;
    EXPECT_EQ(m->alias, sp::kVariableAliasBase + v.index);
    EXPECT_EQ(m->datatype, sp::datatype_of(v.type));
  }
  EXPECT_TRUE(birth.named("PLANT.LAMP")->boolean_value);
  EXPECT_FALSE(birth.named("PLANT.SWITCH")->boolean_value);
  // A metric without a value would also read as false; the case shows that false was really sent.
  EXPECT_EQ(birth.named("PLANT.SWITCH")->value_case, SPARKPLUG_B__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE);
  EXPECT_TRUE(birth.named("CELL.LINE0.COUNT")->is_null);  // not traced
  ASSERT_NE(birth.named(sp::kRebirth), nullptr);
  // Born as false; a host sets it to true in a command to ask for a new birth.
  EXPECT_FALSE(birth.named(sp::kRebirth)->boolean_value);
  EXPECT_EQ(birth.named("PLC/Tick Period ns")->long_value, 10000000u);
  EXPECT_TRUE(birth.named("PLC/Cycle Rate")->is_null);  // no statistics in this snapshot
}

TEST(SparkplugData, OnlyWhatChangedByAliasWithSeqRoundTheClock) {
  const host::VariableTable t = table();
  sp::EdgeNode edge(t, "Plant", "Line1", 10000000);
  // Besides its message, the birth stores the values that later data calls compare with.
  edge.birth(snapshot({0, 0, 0, std::nullopt}), 0, 0, 1);
  EXPECT_FALSE(edge.data(snapshot({0, 0, 0, std::nullopt}), false, 0, 2)) << "nothing changed";
  // The birth took seq 0, so message n carries n until 255; message 256 carries 0 again and
  // message 257 carries 1. 300 rounds go past the wrap.
  for (int n = 1; n <= 300; ++n) {
    // The lamp alternates between 1 and 0, beginning with a change from the birth's 0, so each
    // round has exactly one change to send.
    const auto bytes = edge.data(snapshot({static_cast<uint64_t>(n % 2), 0, 0, std::nullopt}), false, 0, 2 + n);
    ASSERT_TRUE(bytes) << n;
    const Decoded d(*bytes);
    ASSERT_EQ(d.p->n_metrics, 1u);
    EXPECT_EQ(d.p->metrics[0]->name, nullptr);
    EXPECT_EQ(d.p->metrics[0]->alias, sp::kVariableAliasBase + 0);
    EXPECT_EQ(d.p->metrics[0]->boolean_value != 0, n % 2 == 1);
    EXPECT_EQ(d.p->seq, static_cast<uint64_t>(n % 256)) << n;
  }
  // A birth starts the count again.
  edge.birth(snapshot({1, 1, 0, std::nullopt}), 1, 0, 400);
  // The second birth already told the lamp as 1 and the switch as 1, so the switch going to 0 is
  // the single change. A lamp metric here would mean the comparison still used the values from
  // before that birth.
  const Decoded d(*edge.data(snapshot({1, 0, 0, std::nullopt}), false, 0, 401));
  EXPECT_EQ(d.p->seq, 1u);
  ASSERT_NE(d.aliased(sp::kVariableAliasBase + 1), nullptr);
  EXPECT_EQ(d.aliased(sp::kVariableAliasBase + 0), nullptr);
}

TEST(SparkplugData, FiguresOnlyWhenAskedAndChanged) {
  const host::VariableTable t = table();
  sp::EdgeNode edge(t, "Plant", "Line1", 10000000);
  host::Snapshot s = snapshot({0, 0, 0, std::nullopt});
  PLC_CYCLE_STATS stats{};
  stats.cycles = 100;
  stats.latency_max_ns = 5000;
  s.cycle_stats = stats;
  const Decoded birth(edge.birth(s, 0, 0, 1));
  EXPECT_DOUBLE_EQ(birth.named("PLC/Cycle Rate")->double_value, 100.0);
  // Figures are asked for, but they equal those of the birth, so there is no message at all.
  EXPECT_FALSE(edge.data(s, true, 0, 2));
  stats.lost_ticks = 1;
  s.cycle_stats = stats;
  // A call without figures must not take the new lost tick as sent; the next call that asks for
  // them still has to report it.
  EXPECT_FALSE(edge.data(s, false, 0, 3)) << "figures not due";
  const auto bytes = edge.data(s, true, 3, 4);
  ASSERT_TRUE(bytes);
  const Decoded d(*bytes);
  std::vector<uint64_t> aliases;
  for (std::size_t i = 0; i < d.p->n_metrics; ++i) aliases.push_back(d.p->metrics[i]->alias);
  EXPECT_EQ(aliases.size(), 3u);  // rate, lost ticks, dropped
}

TEST(SparkplugData, ChangesWhileDisconnectedAreCountedAndNotSentLater) {
  const host::VariableTable t = table();
  sp::EdgeNode edge(t, "Plant", "Line1", 10000000);
  edge.birth(snapshot({0, 0, 0, std::nullopt}), 0, 0, 1);
  // Counts against the values last known and then keeps the new ones, which is why the same
  // snapshot counts 0 the second time. The third call finds the lamp back at 0 and the third
  // variable at 1, so 2 again.
  EXPECT_EQ(edge.count_changes(snapshot({1, 1, 0, std::nullopt})), 2u);
  EXPECT_EQ(edge.count_changes(snapshot({1, 1, 0, std::nullopt})), 0u);
  EXPECT_EQ(edge.count_changes(snapshot({0, 1, 1, std::nullopt})), 2u);
  // The counting above moved the base along, so changes made during the gap do not appear as late
  // data.
  EXPECT_FALSE(edge.data(snapshot({0, 1, 1, std::nullopt}), false, 0, 2));
}

TEST(SparkplugDeath, CarriesBdSeqAndNoSeq) {
  const host::VariableTable t = table();
  sp::EdgeNode edge(t, "Plant", "Line1", 10000000);
  const Decoded d(edge.death(42, 99));
  // The death is handed to the broker in advance as the MQTT will and may go out at any time, so
  // it cannot take a place in the running count. The bdSeq ties it to the birth with the same
  // number.
  EXPECT_FALSE(d.p->has_seq);
  ASSERT_EQ(d.p->n_metrics, 1u);
  EXPECT_STREQ(d.p->metrics[0]->name, "bdSeq");
  EXPECT_EQ(d.p->metrics[0]->long_value, 42u);
  EXPECT_EQ(d.p->timestamp, 99u);
}

TEST(SparkplugCommand, ForcesByNameOrAliasReleasesWithNullAndRebirths) {
  const host::VariableTable t = table();
  sp::EdgeNode edge(t, "Plant", "Line1", 10000000);
  // Alias base plus 1 is PLANT.SWITCH; the name is left out so that the alias alone has to find
  // it.
  Metric by_alias = bool_metric(nullptr, sp::kVariableAliasBase + 1, true);
  Metric release = bool_metric("PLANT.LAMP", std::nullopt, false);
  release.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE__NOT_SET;
  // protobuf-c writes an optional field only when its flag is set; without this line the null
  // would be lost in packing.
  release.has_is_null = true;
  release.is_null = true;
  // The name in lower case still finds PLANT.LAMP. The same command sets the lamp and later
  // releases it, so the forces have to keep the order of the metrics. The rebirth metric sets a
  // flag and adds no force, which leaves three.
  const auto bytes = command_bytes({bool_metric("plant.lamp", std::nullopt, true), by_alias, release,
                                    bool_metric(sp::kRebirth, std::nullopt, true)});
  const sp::Command c = edge.command(bytes.data(), bytes.size());
  EXPECT_EQ(c.refused, "");
  EXPECT_TRUE(c.rebirth);
  ASSERT_EQ(c.forces.size(), 3u);
  EXPECT_EQ(c.forces[0].kind, host::ForceRequest::Kind::set);
  EXPECT_EQ(c.forces[0].index, 0u);
  EXPECT_EQ(c.forces[0].bytes, std::vector<uint8_t>{1});
  EXPECT_EQ(c.forces[0].who, "plcctl mqtt");
  EXPECT_EQ(c.forces[1].index, 1u);
  EXPECT_EQ(c.forces[2].kind, host::ForceRequest::Kind::release);
  EXPECT_EQ(c.forces[2].index, 0u);
}

TEST(SparkplugCommand, RefusesWholeWithTheReason) {
  const host::VariableTable t = table();
  sp::EdgeNode edge(t, "Plant", "Line1", 10000000);
  Metric seven = bool_metric("PLANT.SWITCH", std::nullopt, false);
  seven.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_INT_VALUE;
  seven.int_value = 7;
  Metric real = bool_metric("PLANT.SWITCH", std::nullopt, false);
  real.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
  // Equal to 1, yet refused: the kind of the value decides, not its amount.
  real.double_value = 1.0;
  Metric no_value = bool_metric("PLANT.SWITCH", std::nullopt, false);
  // No value and no null mark either. This must not pass for a release, which needs is_null.
  no_value.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE__NOT_SET;
  const struct {
    std::vector<Metric> metrics;
    const char* reason;
  } cases[] = {
      {{bool_metric("PLANT.LAMP", std::nullopt, true), bool_metric("NO.SUCH", std::nullopt, true)},
       "metric 'NO.SUCH': unknown variable"},
      {{bool_metric(nullptr, 5000, true)}, "no metric has alias 5000"},
      {{bool_metric(nullptr, std::nullopt, true)}, "a metric without name or alias"},
      {{seven}, "takes 0 or 1, not 7"},
      {{real}, "a real number does not fit"},
      {{no_value}, "carries no value"},
  };
  for (const auto& c : cases) {
    const auto bytes = command_bytes(c.metrics);
    const sp::Command got = edge.command(bytes.data(), bytes.size());
    EXPECT_NE(got.refused.find(c.reason), std::string::npos) << got.refused;
    // The first case begins with a valid metric, so this shows that one bad metric drops the good
    // ones with it.
    EXPECT_TRUE(got.forces.empty());
  }
  const uint8_t garbage[] = {0xFF, 0xFF, 0xFF, 0x01};
  EXPECT_EQ(edge.command(garbage, sizeof garbage).refused, "the payload is not a Sparkplug B payload");
}

// plcctl traces STRINGs: their metrics carry the text, in births and data
// by exception, and a command's String forces one.
TEST(SparkplugStrings, AStringMetricCarriesItsTextAndACommandForcesIt) {
  host::VariableTable t;
  std::string error;
  ASSERT_TRUE(t.parse("index,name,kind,type\n0,PLANT.MESSAGE,value,STRING\n1,PLANT.COUNT,value,DINT\n", &error))
      << error;
  // Wraps a text the way a traced STRING arrives in a snapshot. Each call makes a new value, so
  // finding no change for equal texts depends on their contents.
  auto text = [](const char* s) {
    host::IecValue v;
    v.text = s;
    return host::RawValue(v);
  };
  const sp::Value v = sp::value_of("STRING", text("belt on"));
  EXPECT_FALSE(v.null);
  EXPECT_TRUE(v.is_string);
  EXPECT_EQ(v.text, "belt on");

  sp::EdgeNode edge(t, "Plant", "Line1", 10000000);
  const Decoded birth(edge.birth(snapshot({text("ready"), 7}), 0, 0, 1));
  const Metric* m = birth.named("PLANT.MESSAGE");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->datatype, sp::kString);
  // Asserted before the text is read: with another case the union would hold a number, and
  // string_value would be a wild pointer.
  ASSERT_EQ(m->value_case, SPARKPLUG_B__PAYLOAD__METRIC__VALUE_STRING_VALUE);
  EXPECT_STREQ(m->string_value, "ready");
  // Only the changed text goes out, by alias.
  const auto bytes = edge.data(snapshot({text("jammed"), 7}), false, 0, 2);
  ASSERT_TRUE(bytes);
  const Decoded data(*bytes);
  ASSERT_EQ(data.p->n_metrics, 1u);
  EXPECT_STREQ(data.p->metrics[0]->string_value, "jammed");
  EXPECT_FALSE(edge.data(snapshot({text("jammed"), 7}), false, 0, 3));

  Metric set = bool_metric("PLANT.MESSAGE", std::nullopt, false);
  set.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_STRING_VALUE;
  set.string_value = const_cast<char*>("from the broker");
  auto command = command_bytes({set});
  sp::Command c = edge.command(command.data(), command.size());
  ASSERT_EQ(c.refused, "");
  ASSERT_EQ(c.forces.size(), 1u);
  // One length byte and room for 126 characters, whatever the length of the text. Here the first
  // byte is 15 and the text fills bytes 1 to 15.
  ASSERT_EQ(c.forces[0].bytes.size(), 127u);
  EXPECT_EQ(c.forces[0].bytes[0], 15);
  EXPECT_EQ(std::string(c.forces[0].bytes.begin() + 1, c.forces[0].bytes.begin() + 16), "from the broker");
  // Too long, or a String for a DINT, or a number for the STRING: refused whole.
  const std::string long_text(127, 'x');
  // One character more than fits. The metric only points at the text, so long_text has to outlive
  // the packing below.
  set.string_value = const_cast<char*>(long_text.c_str());
  // Copied after the case was switched to String, so it stays a String metric while its name and
  // text are replaced; set itself keeps its own.
  Metric count = set;
  count.name = const_cast<char*>("PLANT.COUNT");
  count.string_value = const_cast<char*>("5");
  Metric number = bool_metric("PLANT.MESSAGE", std::nullopt, false);
  number.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_INT_VALUE;
  number.int_value = 5;
  for (const auto& [metric, reason] : std::vector<std::pair<Metric, std::string>>{
           {set, "takes at most 126 bytes, not 127"}, {count, "a String does not fit"},
           {number, "an integer does not fit"}}) {
    command = command_bytes({metric});
    c = edge.command(command.data(), command.size());
    EXPECT_NE(c.refused.find(reason), std::string::npos) << c.refused;
    EXPECT_TRUE(c.forces.empty());
  }
}

}  // namespace
