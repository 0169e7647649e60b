// Reading and checking a library's variables file.
#include "host/library_variables.h"

#include "host/errors.h"

namespace host {

bool load_library_variables(const PlcBinding& plc, const std::string& given, std::string* file,
                            VariableTable* vars, std::string* error) {
  *file = given.empty() ? variables_path_for(plc.path()) : given;
  if (!vars->load(*file, error)) return false;
  for (const Variable& v : vars->rows()) {
    const std::string cell = v.cell_symbol();
    if (cell.empty() || plc.symbol(cell.c_str()) == nullptr) {
      return fail(error, "the variables file '" + *file + "' does not match the library '" +
                             plc.path() + "': it lists " + v.name +
                             ", which the library does not export" +
                             (cell.empty() ? "" : " (no symbol '" + cell + "')"));
    }
    if (value_width(v.type) == 0) {
      return fail(error, "the variables file '" + *file + "' lists " + v.name + " of type " + v.type +
                             ", which plcctl cannot show");
    }
  }
  return true;
}

}  // namespace host
