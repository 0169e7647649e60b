// The function blocks of the runtime's library that Structured Text may
// instantiate as built-in types: the standard timers, counters, edge
// detectors and bistables (library/standard_blocks.h). Each is a
// FUNCTION_BLOCK declaration the checker reads like a user's, marked
// `in_library`: its struct comes from the runtime's header and its init and
// body from the runtime, so code generation emits neither. Its variables are
// the struct's cells in order, all of them debug rows, except what the
// runtime keeps out of the debugger (a timer's START).
#pragma once

#include <string>

#include "compiler/ast.h"

namespace plcc {

// The block of that upper-case name, or null.
const Pou* library_block(const std::string& upper_name);

}  // namespace plcc
