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
  std::string name;  // full name: CONFIG.VARIABLE or RESOURCE.INSTANCE.VARIABLE
  std::string kind;  // "value" (value cell) or "bound" (reference to another variable)
  std::string type;  // IEC type, e.g. BOOL

  // The name without its first part, the configuration or resource
  // (VARIABLE, INSTANCE.VARIABLE): what the table's header shows.
  std::string short_name() const;
  // The last part (VARIABLE): what a lamp of the live view shows.
  std::string leaf_name() const;
  // The part before the last (CONFIG, RESOURCE.INSTANCE): the variables of
  // one owner sit together.
  std::string owner() const;
  // A global of its configuration (two parts: CONFIG.VARIABLE) rather than
  // a variable of a program instance (RESOURCE.INSTANCE.VARIABLE).
  bool is_global() const;
  // The exported symbol that holds the variable: the global's own cell
  // (CONFIG__VARIABLE), or the program instance it belongs to
  // (RESOURCE__INSTANCE).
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
  // (VARIABLE, INSTANCE.VARIABLE), case-insensitive. A trailing part several
  // names share means the one with the fewest parts (a global before a
  // program's reference to it); if that is still not one variable, the name
  // is ambiguous. Null with *error set.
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

// A library file's name without folder, "lib" prefix and suffix:
// libplcapp.so.0 and plcapp.dll are "plcapp".
std::string library_stem(const std::string& library_path);
// The variables file of a library file, <stem>-variables.csv: beside it (a
// build), or where the install layout puts the shipped library's relative
// to the library (share/plcapp).
std::string variables_path_for(const std::string& library_path);

}  // namespace host
