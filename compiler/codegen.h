// Code generation: the typed tree into an application folder that the
// runtime's build turns into a PLC library (plc_add_application): the
// application's C header, with its cells, programs, debug indexes and the
// lists the build reads, and one C++ source that follows the cell rules
// (library/cells.h) and calls library/st_support.h for the arithmetic.
// Each ST statement is preceded by a comment naming its file and line.
#pragma once

#include <string>
#include <vector>

#include "compiler/ast.h"

namespace plcc {

struct GeneratedApplication {
  std::string header_name;  // <name>_app.h
  std::string header;
  std::string source_name;  // <name>.cpp
  std::string source;
  std::string variables;    // the variables file's text (index,name,kind,type)
};

// `program` must have passed check() without errors and hold exactly one
// configuration. `name` names the library (lib<name>.so).
GeneratedApplication generate(const Program& program, const std::vector<SourceFile>& files,
                              const std::string& name);

}  // namespace plcc
