// The variables file shipped beside the library: one row per debug index
// with the variable's full name, cell kind and IEC type. plcctl names
// variables by it; any option that takes a variable takes a name or an index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// A traced value as the debugger's buffer holds it: the type's bytes,
// little-endian, zero-extended; nullopt where the variable was not traced.
using RawValue = std::optional<uint64_t>;

// Parses a value for a variable of the given IEC type into its bytes as the
// debugger takes them. BOOL: TRUE/FALSE, 1/0, ON/OFF (any case).
bool parse_value(const std::string& type, const std::string& text, std::vector<uint8_t>* bytes);
// Width in bytes of a traced value of the type, or 0 if plcctl cannot show it.
std::size_t value_width(const std::string& type);
// A value as text ("TRUE"), and as JSON ("true"); "?" and "null" when unknown.
std::string value_text(const std::string& type, RawValue value);
std::string value_json(const std::string& type, RawValue value);
// What parse_value accepts for the type, for an error message.
std::string accepted_values(const std::string& type);

// A library file's name without folder, "lib" prefix and suffix:
// libplcapp.so.0 and plcapp.dll are "plcapp".
std::string library_stem(const std::string& library_path);
// The variables file of a library file, <stem>-variables.csv: beside it (a
// build), or where the install layout puts the shipped library's relative
// to the library (share/plcapp).
std::string variables_path_for(const std::string& library_path);

}  // namespace host
