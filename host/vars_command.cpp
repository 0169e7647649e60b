// plcctl vars.
#include "host/vars_command.h"

#include <cstdio>

#include "host/errors.h"
#include "host/journal.h"
#include "host/library_variables.h"
#include "host/modbus_map.h"
#include "host/trace_output.h"

namespace host {
namespace {

// Opens the library, loads its variables file through it and prints either the Modbus map or the
// variables in the chosen format. The checks that can fail all come before the first printf, so no
// partial list is printed.
bool list(const VarsOptions& o, std::string* error) {
  PlcBinding plc;
  std::string why;
  if (!plc.open(o.library, &why)) return fail(error, "cannot load the PLC library '" + o.library + "': " + why);
  if (const std::string missing = plc.missing(SymbolGroup::required); !missing.empty()) {
    return fail(error, plc.no_symbol(missing));
  }
  std::string file;
  VariableTable vars;
  if (!load_library_variables(plc, o.variables, &file, &vars, error)) return false;
  if (o.modbus) {
    ModbusWordOrder order = ModbusWordOrder::high_first;
    parse_modbus_word_order(o.modbus_word_order, &order);  // the option checked it
    const ModbusMap map(vars, order, o.modbus_writes == "value" ? ModbusWrites::value : ModbusWrites::force);
    if (o.format == "table") {
      for (const std::string& line : map.describe()) std::printf("%s\n", line.c_str());
      return true;
    }
    // The header goes out before the loop, so a map without rows still gives a CSV with its column
    // names. The table format has already returned, which leaves csv here and JSON lines for any
    // other format.
    if (o.format == "csv") std::printf("table,address,count,variable,type,functions,what\n");
    for (const ModbusMapRow& r : map.rows()) {
      if (o.format == "csv") {
        std::printf("%s,%u,%u,%s,%s,%s,%s\n", r.table.c_str(), r.address, r.count, csv_field(r.variable).c_str(),
                    r.type.c_str(), csv_field(r.functions).c_str(), csv_field(r.what).c_str());
      } else {
        // json_string supplies the quotes, so the format has none around those fields and an empty
        // variable or type can be written as a bare null.
        std::printf("{\"table\":\"%s\",\"address\":%u,\"count\":%u,\"variable\":%s,\"type\":%s,"
                    "\"functions\":%s,\"what\":%s}\n",
                    r.table.c_str(), r.address, r.count, r.variable.empty() ? "null" : json_string(r.variable).c_str(),
                    r.type.empty() ? "null" : json_string(r.type).c_str(), json_string(r.functions).c_str(),
                    json_string(r.what).c_str());
      }
    }
    return true;
  }
  for (const Variable& v : vars.rows()) {
    if (o.format == "csv") {
      // Indexes start at 0 and the parser refuses a file without variables, so row 0 exists and
      // prints the header exactly once.
      if (v.index == 0) std::printf("index,name,kind,type\n");
      // Names need no quoting, since the parser admits only letters, digits, underscores and dots.
      std::printf("%u,%s,%s,%s\n", v.index, v.name.c_str(), v.kind.c_str(), v.type.c_str());
    } else if (o.format == "jsonl") {
      std::printf("{\"index\":%u,\"name\":%s,\"kind\":\"%s\",\"type\":\"%s\"}\n", v.index,
                  json_string(v.name).c_str(), v.kind.c_str(), v.type.c_str());
    } else {
      if (v.index == 0) std::printf("%5s  %-24s %-6s %s\n", "index", "name", "kind", "type");
      std::printf("%5u  %-24s %-6s %s\n", v.index, v.name.c_str(), v.kind.c_str(), v.type.c_str());
    }
  }
  return true;
}

}  // namespace

int vars_command(const VarsOptions& options) {
  std::string error;
  if (!list(options, &error)) {
    say(Priority::err, error);
    return 1;
  }
  return 0;
}

}  // namespace host
