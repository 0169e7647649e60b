// Name resolution and type checking: resolves every name of the syntax
// tree to its declaration and gives every expression its type, so that the
// tree code generation reads is fully typed. Everything the standard
// refuses, and everything this compiler does not support yet, is an error
// here, named with the types involved; a tree without errors is one code
// generation can turn into C++ with no further check.
#pragma once

#include "compiler/ast.h"

namespace plcc {

// The standard functions the checker knows (conversions aside).
bool is_standard_function(const std::string& upper_name);

void check(Program& program, Diagnostics& diagnostics);

}  // namespace plcc
