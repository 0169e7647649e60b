// The IEC elementary types as plcctl's tools see them: one row per type
// code, and each value decoded from the debugger's trace buffer, shown in
// the table, CSV and JSON, parsed from what a user types to force it, and
// encoded for the debugger's force.
//
//   types     the type code, name, width and range of every elementary
//             type, by name or by code
//   decode    the bytes one traced value takes in a trace buffer: the
//             type's width, little-endian; a STRING its length byte and
//             that many characters
//   format    table: integers in decimal, bit strings as 16#.. literals,
//             REAL/LREAL in the shortest text that reads back to the same
//             bits (nan, inf, -inf), TIME as an IEC literal T#1h2m3s4ms,
//             DATE/TOD/DT as D#, TOD#, DT# literals, STRING in single
//             quotes with $ escapes
//             CSV: numbers in decimal (bit strings too), TIME in
//             nanoseconds, DATE/TOD/DT as literals, STRING always in double
//             quotes with quotes doubled
//             JSON: numbers as numbers (NaN and the infinities, which JSON
//             has no number for, as the strings "NaN", "Infinity" and
//             "-Infinity"), BOOL true/false, STRING a JSON string, TIME,
//             DATE, TOD and DT as nanoseconds; literal() gives the IEC
//             literal to put beside them
//   parse     a force value: BOOL TRUE/FALSE/1/0/ON/OFF; integers and bit
//             strings in decimal or 2#, 8#, 16# (underscores allowed),
//             range-checked; REAL/LREAL in decimal or exponent form, nan,
//             inf; TIME as T#500ms, TIME#1h2m or 500ms (units d h m s ms us
//             ns, a leading -); DATE D#2024-01-31, TOD TOD#12:30:00.5, DT
//             DT#2024-01-31-12:30:00; STRING in single quotes ($ escapes),
//             double quotes, or bare, at most 126 bytes
//   encode    the bytes the debugger's force takes: the type's width,
//             little-endian; a STRING all 127 bytes (length, body, zeros)
//
// Time types hold signed 64-bit nanoseconds: TIME a duration, DATE and DT
// since 1970-01-01 00:00 UTC (DATE at a midnight), TOD since midnight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

enum class IecKind : uint8_t { boolean, signed_int, unsigned_int, bit_string, real, time, date, tod, dt, string };

struct IecType {
  const char* name;   // "INT"
  uint8_t code;       // the elementary type code, 0..19
  uint8_t width;      // bytes of the value: 1, 2, 4, 8, or 127 for STRING
  IecKind kind;
  const char* range;  // what a force takes, for an error message
};

// By IEC name (any case; TIME_OF_DAY and DATE_AND_TIME for TOD and DT), or
// by elementary code (a bound cell's code 20..59 too); null when none.
const IecType* iec_type(const std::string& name);
const IecType* iec_type_of_code(uint32_t code);
const std::vector<IecType>& iec_types();

// A value as traced: numbers as their bytes little-endian, zero-extended to
// 64 bits; a STRING's characters in `text`.
struct IecValue {
  uint64_t bits = 0;
  std::string text;
  IecValue() = default;
  IecValue(uint64_t b) : bits(b) {}  // NOLINT: a number is a value
  friend bool operator==(const IecValue& a, const IecValue& b) { return a.bits == b.bits && a.text == b.text; }
};

// Bytes one traced value takes at `bytes` (of `available`), 0 when they do
// not hold a whole value (short, or a STRING length above 126).
std::size_t iec_decode(const IecType& type, const uint8_t* bytes, std::size_t available, IecValue* out);
// The largest number of trace-buffer bytes a value of the type can take.
inline std::size_t iec_trace_width_max(const IecType& type) { return type.width; }

std::string iec_table_text(const IecType& type, const IecValue& value);
std::string iec_csv_text(const IecType& type, const IecValue& value);
std::string iec_json_text(const IecType& type, const IecValue& value);
// The IEC literal of a TIME, DATE, TOD or DT value; empty for other types.
std::string iec_literal(const IecType& type, const IecValue& value);
// True for the types whose JSON number has a literal beside it.
inline bool iec_has_literal(const IecType& type) {
  return type.kind == IecKind::time || type.kind == IecKind::date || type.kind == IecKind::tod ||
         type.kind == IecKind::dt;
}
// The signed value of a numeric type (sign-extended), for tests and the views.
int64_t iec_signed(const IecType& type, const IecValue& value);
double iec_real(const IecType& type, const IecValue& value);

// Parses `text` into the value; false with *why ("out of range", "not a
// number") when it is not one of the type's values.
bool iec_parse(const IecType& type, const std::string& text, IecValue* out, std::string* why);
// The bytes the debugger's force takes.
std::vector<uint8_t> iec_encode(const IecType& type, const IecValue& value);

// TIME as an IEC literal (T#1h2m3s4ms, T#-500ms, T#0s) and back.
std::string time_literal(int64_t ns);
bool parse_time(const std::string& text, int64_t* ns);

}  // namespace host
