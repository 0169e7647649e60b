// plcctl vars: the variables file of a library, checked against it, as a
// table, CSV or JSON lines on standard output.
#pragma once

#include <string>

namespace host {

struct VarsOptions {
  std::string library;
  std::string variables;  // default: beside the library
  std::string format = "table";
  bool modbus = false;  // the Modbus map instead of the variables
  std::string modbus_word_order = "high";
  std::string modbus_writes = "force";  // the map as --modbus-writes serves it
};

// The exit code.
int vars_command(const VarsOptions& options);

}  // namespace host
