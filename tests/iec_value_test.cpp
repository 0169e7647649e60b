// Every IEC elementary type through plcctl's value module: decoding the
// trace bytes, the table, CSV and JSON texts, parsing a force with its
// range, and the bytes the force takes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/iec_value.h"
#include "include/plc_types.h"

namespace {

using host::IecValue;

// Looks a type up by name and throws when the table has no such name, so a misspelt name in a test
// row ends that test with a message instead of dereferencing a null pointer. The reference points
// at the library's own table entry.
const host::IecType& T(const char* name) {
  const host::IecType* t = host::iec_type(name);
  if (t == nullptr) throw std::runtime_error(std::string("no type ") + name);
  return *t;
}

uint64_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
uint64_t bits_of(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

TEST(IecTypes, EachCodeOfTheHeaderHasItsNameAndWidth) {
  struct Row {
    uint32_t code;
    const char* name;
    unsigned width;
  };
  // Widths are the bytes a force takes. STRING's 127 is one length byte followed by 126
  // characters.
  const Row rows[] = {
      {PLC_TYPE_REAL, "REAL", 4},     {PLC_TYPE_LREAL, "LREAL", 8}, {PLC_TYPE_SINT, "SINT", 1},
      {PLC_TYPE_INT, "INT", 2},       {PLC_TYPE_DINT, "DINT", 4},   {PLC_TYPE_LINT, "LINT", 8},
      {PLC_TYPE_USINT, "USINT", 1},   {PLC_TYPE_UINT, "UINT", 2},   {PLC_TYPE_UDINT, "UDINT", 4},
      {PLC_TYPE_ULINT, "ULINT", 8},   {PLC_TYPE_TIME, "TIME", 8},   {PLC_TYPE_BYTE, "BYTE", 1},
      {PLC_TYPE_WORD, "WORD", 2},     {PLC_TYPE_DWORD, "DWORD", 4}, {PLC_TYPE_LWORD, "LWORD", 8},
      {PLC_TYPE_BOOL, "BOOL", 1},     {PLC_TYPE_STRING, "STRING", 127}, {PLC_TYPE_DATE, "DATE", 8},
      {PLC_TYPE_TOD, "TOD", 8},       {PLC_TYPE_DT, "DT", 8},
  };
  // Equal sizes make this list complete: a type added to the library's table fails here until it
  // gets a row. The loop alone would only prove that the listed types exist.
  ASSERT_EQ(host::iec_types().size(), std::size(rows));
  for (const Row& r : rows) {
    const host::IecType* by_code = host::iec_type_of_code(r.code);
    // An ASSERT, because the checks below dereference the pointer.
    ASSERT_NE(by_code, nullptr) << r.name;
    EXPECT_STREQ(by_code->name, r.name);
    EXPECT_EQ(by_code->width, r.width) << r.name;
    // A code shifted by the bound or write-back base must lead to the very same table entry.
    // Comparing pointers covers name, width and kind at once.
    EXPECT_EQ(host::iec_type_of_code(r.code + PLC_TYPE_BOUND_BASE), by_code) << "bound " << r.name;
    EXPECT_EQ(host::iec_type_of_code(r.code + PLC_TYPE_WRITEBACK_BASE), by_code) << "write-back " << r.name;
    EXPECT_EQ(host::iec_type(r.name), by_code);
  }
  EXPECT_EQ(host::iec_type_of_code(PLC_TYPE_NOT_DEBUGGABLE), nullptr);
  // Lookup ignores case and knows the long spellings, and both lead to the entry of the short
  // name.
  EXPECT_EQ(host::iec_type("time_of_day"), host::iec_type("TOD"));
  EXPECT_EQ(host::iec_type("Date_And_Time"), host::iec_type("DT"));
  EXPECT_EQ(host::iec_type("WSTRING"), nullptr);
}

// Bytes as the trace buffer holds them, and the three texts of the value.
TEST(IecValues, DecodeAndFormatEdgeValuesOfEveryType) {
  // One value in the trace's byte order, lowest byte first, with its three expected texts. A
  // STRING row holds only the length byte and the characters in use, not the full 127 bytes.
  struct Case {
    const char* type;
    std::vector<uint8_t> bytes;
    const char* table;
    const char* csv;
    const char* json;
  };
  // WORD shows how the texts part: CD AB is read as 0xABCD, shown as 16#ABCD padded to the type's
  // width in the table, but as decimal 43981 in CSV and JSON. NaN and the infinities become JSON
  // strings, since JSON has no numbers for them. The last STRING row needs a different escape in
  // each text: a dollar sign in the table, a doubled quote in CSV, a backslash in JSON.
  const Case cases[] = {
      {"BOOL", {1}, "TRUE", "TRUE", "true"},
      {"BOOL", {0}, "FALSE", "FALSE", "false"},
      {"SINT", {0x80}, "-128", "-128", "-128"},
      {"SINT", {0x7F}, "127", "127", "127"},
      {"INT", {0x00, 0x80}, "-32768", "-32768", "-32768"},
      {"INT", {0xFF, 0x7F}, "32767", "32767", "32767"},
      {"DINT", {0x00, 0x00, 0x00, 0x80}, "-2147483648", "-2147483648", "-2147483648"},
      {"LINT", {0, 0, 0, 0, 0, 0, 0, 0x80}, "-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
      {"LINT", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, "9223372036854775807", "9223372036854775807",
       "9223372036854775807"},
      {"USINT", {0xFF}, "255", "255", "255"},
      {"UINT", {0xFF, 0xFF}, "65535", "65535", "65535"},
      {"UDINT", {0xFF, 0xFF, 0xFF, 0xFF}, "4294967295", "4294967295", "4294967295"},
      {"ULINT", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "18446744073709551615", "18446744073709551615",
       "18446744073709551615"},
      {"BYTE", {0x0F}, "16#0F", "15", "15"},
      {"WORD", {0xCD, 0xAB}, "16#ABCD", "43981", "43981"},
      {"DWORD", {0x01, 0, 0, 0}, "16#00000001", "1", "1"},
      {"LWORD", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "16#FFFFFFFFFFFFFFFF", "18446744073709551615",
       "18446744073709551615"},
      {"REAL", {0xCD, 0xCC, 0xCC, 0x3D}, "0.1", "0.1", "0.1"},  // 0.1f: shortest, not 0.100000001
      {"REAL", {0, 0, 0, 0x80}, "-0", "-0", "-0.0"},
      {"REAL", {0, 0, 0xC0, 0x7F}, "nan", "nan", "\"NaN\""},
      {"REAL", {0, 0, 0x80, 0x7F}, "inf", "inf", "\"Infinity\""},
      {"REAL", {0, 0, 0x80, 0xFF}, "-inf", "-inf", "\"-Infinity\""},
      {"REAL", {0xFF, 0xFF, 0x7F, 0x7F}, "3.4028235e+38", "3.4028235e+38", "3.4028235e+38"},
      {"REAL", {1, 0, 0, 0}, "1e-45", "1e-45", "1e-45"},
      {"LREAL", {0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F}, "0.1", "0.1", "0.1"},
      {"LREAL", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0x7F}, "1.7976931348623157e+308",
       "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {"LREAL", {0, 0, 0, 0, 0, 0, 0xF8, 0x7F}, "nan", "nan", "\"NaN\""},
      // T#1h2m3s4ms = 3723004000000 ns
      {"TIME", {0x00, 0xB7, 0x54, 0xD4, 0x62, 0x03, 0, 0}, "T#1h2m3s4ms", "3723004000000", "3723004000000"},
      {"TIME", {0x00, 0x9B, 0x32, 0xE2, 0xFF, 0xFF, 0xFF, 0xFF}, "T#-500ms", "-500000000", "-500000000"},
      {"TIME", {0, 0, 0, 0, 0, 0, 0, 0}, "T#0s", "0", "0"},
      {"TIME", {0, 0, 0, 0, 0, 0, 0, 0x80}, "T#-106751d23h47m16s854ms775us808ns", "-9223372036854775808",
       "-9223372036854775808"},
      {"TIME", {0x01, 0, 0, 0, 0, 0, 0, 0}, "T#1ns", "1", "1"},
      // 2024-02-29 = day 19782; 19782 * 86400e9 ns
      {"DATE", {0x00, 0x00, 0x9A, 0x7E, 0x54, 0x2C, 0xB8, 0x17}, "D#2024-02-29", "D#2024-02-29",
       "1709164800000000000"},
      // 12:30:00.5
      {"TOD", {0x00, 0x35, 0xD1, 0x7E, 0xED, 0x28, 0, 0}, "TOD#12:30:00.5", "TOD#12:30:00.5", "45000500000000"},
      // 1970-01-01-00:00:01
      {"DT", {0x00, 0xCA, 0x9A, 0x3B, 0, 0, 0, 0}, "DT#1970-01-01-00:00:01", "DT#1970-01-01-00:00:01", "1000000000"},
      {"STRING", {0}, "''", "\"\"", "\"\""},
      {"STRING", {5, 'a', '\'', '$', '"', '\n'}, "'a$'$$\"$0A'", "\"a'$\"\"\n\"", "\"a'$\\\"\\n\""},
  };
  for (const Case& c : cases) {
    const host::IecType& t = T(c.type);
    IecValue v;
    // The return value is the number of bytes consumed. For a STRING that is the length byte plus
    // the length, so the last row consumes 6 bytes although the type's width is 127.
    ASSERT_EQ(host::iec_decode(t, c.bytes.data(), c.bytes.size(), &v), c.bytes.size()) << c.type << " " << c.table;
    EXPECT_EQ(host::iec_table_text(t, v), c.table) << c.type;
    EXPECT_EQ(host::iec_csv_text(t, v), c.csv) << c.type << " " << c.table;
    EXPECT_EQ(host::iec_json_text(t, v), c.json) << c.type << " " << c.table;
    // The false argument turns off the parser's exceptions, so a malformed text comes back as a
    // discarded value and fails this one check instead of ending the whole test.
    EXPECT_FALSE(nlohmann::json::parse(host::iec_json_text(t, v), nullptr, false).is_discarded())
        << "valid JSON: " << c.type << " " << c.table;
    // Encoding yields the full width whatever was decoded: the 6 trace bytes of the last STRING
    // row come back as 127.
    EXPECT_EQ(host::iec_encode(t, v).size(), t.width) << c.type;
  }
}

TEST(IecValues, ShortestRealTextReadsBackToTheSameBits) {
  // The values stress rounding and the ends of the range. 16777217 is 2^24 + 1, which a float
  // cannot hold, so the literal is already rounded to 16777216 before it is printed.
  const float floats[] = {0.1f, 1.0f / 3, 16777217.0f, std::numeric_limits<float>::denorm_min(),
                          std::numeric_limits<float>::max(), -2.5e-38f, 123456.79f};
  for (float f : floats) {
    // The value is built straight from its bits, so only formatting and parsing are under test
    // here, not decoding.
    const std::string text = host::iec_table_text(T("REAL"), IecValue(bits_of(f)));
    IecValue back;
    std::string why;
    ASSERT_TRUE(host::iec_parse(T("REAL"), text, &back, &why)) << text << ": " << why;
    // Bits are compared rather than numbers, so a text that is merely close, or that loses a sign
    // of zero, fails.
    EXPECT_EQ(back.bits, bits_of(f)) << text;
  }
  // 5e-324 is the smallest subnormal double, and 9007199254740993 is 2^53 + 1, which rounds to
  // 9007199254740992. -0.0 passes only if the text keeps the minus sign.
  const double doubles[] = {0.1, 1.0 / 3, 5e-324, std::numeric_limits<double>::max(), -0.0, 9007199254740993.0};
  for (double d : doubles) {
    const std::string text = host::iec_table_text(T("LREAL"), IecValue(bits_of(d)));
    IecValue back;
    std::string why;
    ASSERT_TRUE(host::iec_parse(T("LREAL"), text, &back, &why)) << text << ": " << why;
    EXPECT_EQ(back.bits, bits_of(d)) << text;
  }
}

// What a user types to force a variable: accepted with its bytes, or refused.
TEST(IecParse, EveryTypeTakesItsLiteralsAndRefusesWhatIsOutOfRange) {
  // One typed text and its outcome. An empty byte list can stand for a refusal because an accepted
  // value of any type encodes to at least one byte.
  struct Case {
    const char* type;
    const char* text;
    std::vector<uint8_t> bytes;  // empty: refused
    const char* why = "";        // for a refusal: what *why must say
  };
  // Based literals are numbers, not bit patterns: 16#8000 is 32768 and so out of range for INT,
  // although it fits in 16 bits. Underscores may separate single digits, so 1_000 is 1000 (E8 03),
  // but 1__0 is refused. A TIME needs a unit while its prefix is optional: 500ms passes, 500 does
  // not. T#1.5s is 1500000000 ns, or 0x59682F00. The most negative TIME is accepted, while the
  // same duration without the minus is one nanosecond past the 64-bit maximum and reported as not
  // a TIME.
  const Case cases[] = {
      {"BOOL", "TRUE", {1}},            {"BOOL", "off", {0}},           {"BOOL", "2", {}, "not a BOOL"},
      {"SINT", "-128", {0x80}},         {"SINT", "127", {0x7F}},        {"SINT", "128", {}, "out of range"},
      {"SINT", "-129", {}, "out of range"},
      {"INT", "-32768", {0x00, 0x80}},  {"INT", "32767", {0xFF, 0x7F}}, {"INT", "32768", {}, "out of range"},
      {"INT", "-32769", {}, "out of range"},
      {"INT", "16#7FFF", {0xFF, 0x7F}}, {"INT", "16#8000", {}, "out of range"},
      {"INT", "INT#-5", {0xFB, 0xFF}},  {"INT", "1_000", {0xE8, 0x03}},  {"INT", "1__0", {}, "not a INT"},
      {"INT", "12a", {}, "not a INT"},  {"INT", "", {}, "not a INT"},   {"INT", "+7", {7, 0}},
      {"DINT", "-2147483648", {0, 0, 0, 0x80}},
      {"LINT", "-9223372036854775808", {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"LINT", "9223372036854775808", {}, "out of range"},
      {"LINT", "99999999999999999999999", {}, "out of range"},
      {"USINT", "255", {0xFF}},         {"USINT", "256", {}, "out of range"}, {"USINT", "-1", {}, "out of range"},
      {"USINT", "-0", {0}},
      {"UINT", "65535", {0xFF, 0xFF}},  {"UDINT", "4294967296", {}, "out of range"},
      {"ULINT", "18446744073709551615", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"ULINT", "18446744073709551616", {}, "out of range"},
      {"BYTE", "16#FF", {0xFF}},        {"BYTE", "2#1010_0101", {0xA5}}, {"BYTE", "8#377", {0xFF}},
      {"BYTE", "16#100", {}, "out of range"}, {"BYTE", "2#102", {}, "not a BYTE"},
      {"WORD", "16#FFFF", {0xFF, 0xFF}}, {"WORD", "WORD#16#00ff", {0xFF, 0}}, {"WORD", "3#12", {}, "not a WORD"},
      {"LWORD", "16#FFFFFFFFFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"REAL", "1.5", {0, 0, 0xC0, 0x3F}}, {"REAL", "-0.0", {0, 0, 0, 0x80}},
      {"REAL", "1e39", {}, "out of range"}, {"REAL", "inf", {0, 0, 0x80, 0x7F}},
      {"REAL", "1.5x", {}, "not a REAL"},
      {"LREAL", "1e308", {0xA0, 0xC8, 0xEB, 0x85, 0xF3, 0xCC, 0xE1, 0x7F}},
      {"LREAL", "1e309", {}, "out of range"},
      {"TIME", "T#500ms", {0x00, 0x65, 0xCD, 0x1D, 0, 0, 0, 0}},
      {"TIME", "500ms", {0x00, 0x65, 0xCD, 0x1D, 0, 0, 0, 0}},
      {"TIME", "time#1h2m3s4ms", {0x00, 0xB7, 0x54, 0xD4, 0x62, 0x03, 0, 0}},
      {"TIME", "T#-500ms", {0x00, 0x9B, 0x32, 0xE2, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"TIME", "t#1.5s", {0x00, 0x2F, 0x68, 0x59, 0, 0, 0, 0}},
      {"TIME", "T#1h_30m", {0x00, 0xF0, 0x14, 0x49, 0xE9, 0x04, 0, 0}},
      {"TIME", "T#-106751d23h47m16s854ms775us808ns", {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"TIME", "T#106751d23h47m16s854ms775us808ns", {}, "not a TIME"},
      {"TIME", "500", {}, "not a TIME"},  {"TIME", "T#5x", {}, "not a TIME"}, {"TIME", "T#", {}, "not a TIME"},
      {"DATE", "D#2024-02-29", {0x00, 0x00, 0x9A, 0x7E, 0x54, 0x2C, 0xB8, 0x17}},
      {"DATE", "D#2023-02-29", {}, "not a DATE"}, {"DATE", "D#2024-13-01", {}, "not a DATE"},
      {"TOD", "TOD#12:30:00.5", {0x00, 0x35, 0xD1, 0x7E, 0xED, 0x28, 0, 0}},
      {"TOD", "TOD#24:00:00", {}, "not a TOD"},
      {"DT", "DT#1970-01-01-00:00:01", {0x00, 0xCA, 0x9A, 0x3B, 0, 0, 0, 0}},
      {"DT", "DT#1970-01-01 00:00:01", {}, "not a DT"},
  };
  for (const Case& c : cases) {
    IecValue v;
    std::string why;
    const bool ok = host::iec_parse(T(c.type), c.text, &v, &why);
    EXPECT_EQ(ok, !c.bytes.empty()) << c.type << " '" << c.text << "': " << why;
    // A text accepted against expectation enters neither branch, since the check above has already
    // reported it and there are no bytes to compare. A text wrongly refused reaches the second
    // branch, where its reason is compared with an empty one and fails too.
    if (ok && !c.bytes.empty()) {
      EXPECT_EQ(host::iec_encode(T(c.type), v), c.bytes) << c.type << " '" << c.text << "'";
    } else if (!ok) {
      // The reason must match in full, not just contain the expected words.
      EXPECT_EQ(why, c.why) << c.type << " '" << c.text << "'";
    }
  }
}

TEST(IecParse, AStringIsQuotedOrBareAndAtMost126Bytes) {
  // The expected value is compared only for accepted texts, so refused rows leave it empty.
  struct Case {
    const char* text;
    bool ok;
    std::string value;
  };
  // Either kind of quote is stripped, and a text without quotes is taken as it stands. In quoted
  // text $' and $$ give the character itself, $N a newline, and two hex digits a byte: $41 is A,
  // $0d a carriage return. The refused rows have a bare quote inside, a final quote used up by the
  // dollar sign before it, and an escape that is neither a known letter nor hex.
  const Case cases[] = {
      {"'hello'", true, "hello"},       {"\"hello\"", true, "hello"},  {"bare text", true, "bare text"},
      {"'it$'s $$5$N'", true, "it's $5\n"}, {"'$41$0d'", true, "A\r"}, {"''", true, ""},
      {"'a'b'", false, ""},             {"'a$'", false, ""},           {"'$G1'", false, ""},
  };
  for (const Case& c : cases) {
    IecValue v;
    std::string why;
    EXPECT_EQ(host::iec_parse(T("STRING"), c.text, &v, &why), c.ok) << c.text << ": " << why;
    if (c.ok) {
      EXPECT_EQ(v.text, c.value) << c.text;
    }
  }
  IecValue v;
  std::string why;
  // The limit counts characters, not the quotes around them: this text is 128 bytes long as typed
  // and still passes.
  EXPECT_TRUE(host::iec_parse(T("STRING"), "'" + std::string(126, 'x') + "'", &v, &why)) << why;
  const std::vector<uint8_t> bytes = host::iec_encode(T("STRING"), v);
  ASSERT_EQ(bytes.size(), 127u);
  EXPECT_EQ(bytes[0], 126);
  // With the length at index 0, the 126 characters fill indices 1 to 126, so a full string leaves
  // no room for a terminator.
  EXPECT_EQ(bytes[126], 'x');
  // One byte over the limit is refused rather than cut short.
  EXPECT_FALSE(host::iec_parse(T("STRING"), std::string(127, 'x'), &v, &why));
  EXPECT_EQ(why, "longer than 126 bytes");
  // The force takes all 127 bytes, zero after the text.
  ASSERT_TRUE(host::iec_parse(T("STRING"), "'ab'", &v, &why));
  // The same v held 126 characters before, so an x left over from the earlier parse would show up
  // after the two letters.
  std::vector<uint8_t> want(127, 0);
  want[0] = 2;
  want[1] = 'a';
  want[2] = 'b';
  EXPECT_EQ(host::iec_encode(T("STRING"), v), want);
}

// Every value formatted for the table parses back to itself: what plcctl
// shows can be typed back as a force.
TEST(IecParse, WhatTheTableShowsParsesBackForEveryType) {
  // Mostly values at the edges of the 8, 16, 32 and 64-bit types, signed and unsigned. The last
  // two are 2024-02-29 at midnight and 12:30:00.5, chosen to pass the date and time-of-day filters
  // below.
  const uint64_t patterns[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000,
                               0xFFFFFFFF, 0x123456789ABCDEF0, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000,
                               0xFFFFFFFFFFFFFFFF, 1709164800000000000, 45000500000000};
  // Walks the library's own table, so a newly added type is tested without a change here.
  for (const host::IecType& t : host::iec_types()) {
    // A STRING carries its value as text, which a 64-bit pattern cannot supply.
    if (t.kind == host::IecKind::string) continue;
    for (uint64_t p : patterns) {
      IecValue v;
      // The trip through encode and decode cuts the pattern to the type's width, so the text is
      // compared with a value the type can hold and not with the raw pattern.
      const std::vector<uint8_t> bytes = host::iec_encode(t, IecValue(p));
      ASSERT_EQ(host::iec_decode(t, bytes.data(), bytes.size(), &v), t.width);
      if (t.kind == host::IecKind::boolean && v.bits > 1) continue;  // a BOOL holds 0 or 1
      if (t.kind == host::IecKind::real && std::isnan(host::iec_real(t, v))) continue;  // nan has many bit patterns
      // The cast makes patterns with the top bit set negative. The upper bound is needed as well:
      // 0x7FFFFFFFFFFFFFFF is positive but above 9000000000000000000. TIME is not filtered, since
      // negative durations are valid.
      if ((t.kind == host::IecKind::date || t.kind == host::IecKind::dt || t.kind == host::IecKind::tod) &&
          (static_cast<int64_t>(v.bits) < 0 || static_cast<int64_t>(v.bits) > 9000000000000000000)) {
        continue;  // before 1970 or after 2255: outside what a force takes
      }
      // 86400000000000 ns is 24 hours, and TOD#24:00:00 is refused, so a time of day must stay
      // below it.
      if (t.kind == host::IecKind::tod && v.bits >= 86400000000000ull) continue;
      // Pattern 1, for instance, would print as D#1970-01-01 and parse back as 0.
      if (t.kind == host::IecKind::date && v.bits % 86400000000000ull != 0) continue;  // DATE shows the day only
      const std::string text = host::iec_table_text(t, v);
      IecValue back;
      std::string why;
      ASSERT_TRUE(host::iec_parse(t, text, &back, &why)) << t.name << " " << text << ": " << why;
      EXPECT_EQ(back.bits, v.bits) << t.name << " " << text;
    }
  }
}

}  // namespace
