#include "compiler/driver.h"

#include "compiler/lexer.h"
#include "compiler/parser.h"
#include "compiler/sema.h"

namespace plcc {

void compile(Compilation& c) {
  std::vector<std::vector<Token>> tokens;
  for (std::uint32_t i = 0; i < c.files.size(); ++i) tokens.push_back(lex(c.files[i], i, c.diagnostics));
  // A bad literal still lexes as a literal, so the tree stays whole and is
  // checked; a tree the parser could not finish would only add noise.
  std::size_t before_parse = c.diagnostics.error_count();
  for (const auto& file_tokens : tokens) parse(file_tokens, c.program, c.diagnostics);
  if (c.diagnostics.error_count() == before_parse) check(c.program, c.diagnostics);
}

}  // namespace plcc
