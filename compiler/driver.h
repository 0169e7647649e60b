// The compiler's front end as one call: files in, typed tree and
// diagnostics out. The command (plcc.cpp), the tests and the fuzz target
// all go through it.
#pragma once

#include <string>
#include <vector>

#include "compiler/ast.h"

namespace plcc {

struct Compilation {
  std::vector<SourceFile> files;
  Program program;
  Diagnostics diagnostics{files};

  Compilation() = default;
  Compilation(const Compilation&) = delete;
  Compilation& operator=(const Compilation&) = delete;
};

// Lexes, parses and checks every file added to `c.files`.
void compile(Compilation& c);

}  // namespace plcc
