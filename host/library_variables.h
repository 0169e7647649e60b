// The variables file that belongs to a loaded library: found beside it
// unless given, read, and checked against what the library exports.
#pragma once

#include <string>

#include "host/plc_binding.h"
#include "host/variables_file.h"

namespace host {

// Reads `given` (empty: the file beside the library) into *vars and checks
// that every variable it lists is exported under its cell's name (see
// Variable::cell_symbol) and has a type plcctl can show. *file is the
// path read. (How many variables the debugger knows is checked on the
// first traced cycle.)
bool load_library_variables(const PlcBinding& plc, const std::string& given, std::string* file,
                            VariableTable* vars, std::string* error);

}  // namespace host
