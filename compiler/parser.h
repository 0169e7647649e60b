// The parser: tokens into the syntax tree, by recursive descent (hand
// written, so each error can say what was expected where, and recovery is
// ours to place: a bad statement skips to its ';' or to the keyword that
// ends its block, a bad declaration to its ';' or END_VAR).
#pragma once

#include <vector>

#include "compiler/ast.h"
#include "compiler/lexer.h"

namespace plcc {

// Adds the POUs and configurations of one file's tokens to `program`.
void parse(const std::vector<Token>& tokens, Program& program, Diagnostics& diagnostics);

}  // namespace plcc
