// The compiler's front end on any input: no crash, no hang, no sanitizer
// report, and every diagnostic points inside its file. An input whose first
// byte is odd is read as a sequence of Structured Text tokens (one byte
// picks one), so random bytes also reach the parser and the checker with
// text that is nearly a program; otherwise the bytes are the source.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "compiler/driver.h"

namespace {

constexpr const char* kTokens[] = {
    "PROGRAM p ", "END_PROGRAM ", "FUNCTION f : INT ", "END_FUNCTION ", "FUNCTION_BLOCK fb ",
    "END_FUNCTION_BLOCK ", "VAR ", "VAR_INPUT ", "VAR_OUTPUT ", "VAR_IN_OUT ", "VAR_EXTERNAL ", "VAR_TEMP ",
    "VAR RETAIN ", "VAR CONSTANT ", "END_VAR ", "a : INT; ", "b : BOOL := TRUE; ", "r : REAL; ", "i : fb; ",
    "s : STRING; ", "t : TIME; ", "w : WORD; ", "a", "b", "r", "i", "s", "t", "w", "f", "fb", "p", " := ", " => ",
    ";", ",", ":", "(", ")", ".", "..", "+", "-", "*", "/", "**", " MOD ", " AND ", " OR ", " XOR ", " NOT ",
    "=", "<>", "<", "<=", ">", ">=", "&", "1", "0", "-32768", "16#FF", "2#101", "1.5E3", "INT#-5", "T#1h2m",
    "TIME#-5s", "'it''s'", "TRUE", "FALSE", " IF ", " THEN ", " ELSIF ", " ELSE ", " END_IF", " CASE ", " OF ",
    " END_CASE", " FOR ", " TO ", " BY ", " DO ", " END_FOR", " WHILE ", " END_WHILE", " REPEAT ", " UNTIL ",
    " END_REPEAT", " EXIT", " RETURN", "MAX(", "INT_TO_REAL(", "SHL(", "SEL(", "MUX(", "LIMIT(", "TRUNC(",
    " CONFIGURATION c ", " END_CONFIGURATION ", " RESOURCE r ON cpu ", " END_RESOURCE ",
    " TASK t (INTERVAL := T#10ms); ", " PROGRAM i WITH t : p; ", " VAR_GLOBAL ", "(* ", " *)", "// \n", "\n",
};
constexpr std::size_t kTokenCount = sizeof kTokens / sizeof kTokens[0];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text;
  if (size > 0 && (data[0] & 1)) {
    for (std::size_t i = 1; i < size; ++i) text += kTokens[data[i] % kTokenCount];
  } else {
    text.assign(reinterpret_cast<const char*>(data), size);
  }
  plcc::Compilation c;
  c.files.emplace_back("fuzz.st", text);
  plcc::compile(c);
  std::string rendered = c.diagnostics.render_all();
  for (const plcc::Diagnostic& d : c.diagnostics.all()) {
    if (d.where.file != 0 || d.where.offset > text.size()) {
      std::fprintf(stderr, "diagnostic outside its file: %s\n", d.message.c_str());
      std::abort();
    }
  }
  if (c.diagnostics.error_count() > plcc::Diagnostics::kMaxErrors) std::abort();
  return 0;
}
