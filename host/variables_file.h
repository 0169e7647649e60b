// The variables file shipped beside the library: one row per debug index
// with the variable's full name, cell kind and IEC type. plcctl names
// variables by it; any option that takes a variable takes a name or an index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/iec_value.h"

namespace host {

struct Variable {
  uint32_t index;    // debug index: the row of the library's debug table
  std::string name;  // full name, e.g. CONFIG0.IN5 or RES0.INSTANCE0.BIT5
  std::string kind;  // "value" (value cell) or "bound" (reference to another variable)
  std::string type;  // IEC type, e.g. BOOL

  // The name without its first part, the configuration or resource (IN5,
  // INSTANCE0.BIT5): what the table's header shows.
  std::string short_name() const;
  // The last part (BIT5): what a lamp of the live view shows.
  std::string leaf_name() const;
  // The part before the last (CONFIG0, RES0.INSTANCE0): the variables of
  // one owner sit together.
  std::string owner() const;
  // A global of its configuration (two parts: CONFIG0.IN5) rather than a
  // variable of a program instance (RES0.INSTANCE0.BIT5).
  bool is_global() const;
  // The exported symbol that holds the variable: the global's own cell
  // (CONFIG0__IN5), or the program instance it belongs to (RES0__INSTANCE0).
  // Empty for a name of one part, which no library exports.
  std::string cell_symbol() const;
};

class VariableTable {
 public:
  // Reads and checks the file; false with one line in *error.
  bool load(const std::string& path, std::string* error);
  // Parses the file's text (used by load; separate for tests).
  bool parse(const std::string& text, std::string* error);

  // A variable by debug index, full name, or trailing part of the full name
  // (BIT5, INSTANCE1.IN5), case-insensitive. A trailing part several names
  // share means the one with the fewest parts (IN5 is CONFIG0.IN5); if that
  // is still not one variable, the name is ambiguous. Null with *error set.
  const Variable* find(const std::string& text, std::string* error) const;
  const Variable* at(uint32_t index) const {
    return index < rows_.size() ? &rows_[index] : nullptr;
  }
  const std::vector<Variable>& rows() const { return rows_; }

 private:
  std::vector<Variable> rows_;
};

// A traced value as the debugger's buffer holds it (host/iec_value.h);
// nullopt where the variable was not traced.
using RawValue = std::optional<IecValue>;

// Parses a value for a variable of the given IEC type into its bytes as the
// debugger's force takes them (host/iec_value.h says what each type takes);
// false with the reason in *why.
bool parse_value(const std::string& type, const std::string& text, std::vector<uint8_t>* bytes,
                 std::string* why = nullptr);
// Width in bytes of a value of the type as the debugger's force takes it
// (127 for STRING, whose trace takes its length + 1), or 0 if plcctl does
// not know the type.
std::size_t value_width(const std::string& type);
// A value for the table ("TRUE", "T#1s", "'text'"), CSV, and JSON ("true",
// "12", "\"text\""); "?", "?" and "null" when unknown.
std::string value_text(const std::string& type, const RawValue& value);
std::string value_csv(const std::string& type, const RawValue& value);
std::string value_json(const std::string& type, const RawValue& value);
// The IEC literal beside the JSON number of a TIME, DATE, TOD or DT; empty otherwise.
std::string value_literal(const std::string& type, const RawValue& value);
// What parse_value accepts for the type, for an error message.
std::string accepted_values(const std::string& type);
// "bad value '40000' for NAME: a INT takes -32768..32767 (out of range)".
struct Variable;
std::string bad_value_line(const Variable& v, const std::string& text, const std::string& why);

// The variables file of a library file: beside it (a build), or where the
// install layout puts it relative to the library (share/plcapp).
std::string variables_path_for(const std::string& library_path);

}  // namespace host
