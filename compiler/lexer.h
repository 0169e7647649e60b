// The lexer: Structured Text into tokens. Keywords and names are
// case-insensitive, so names are kept as written and compared upper-cased.
// Literals are decoded here (bases, underscores, time units, string
// escapes); a malformed literal is reported once and lexed as a literal of
// value 0 so the parser goes on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/source.h"

namespace plcc {

enum class Tok {
  end_of_file,
  identifier,
  integer,      // 42, 16#FF, 2#1010, 1_000
  real,         // 1.5, 1.5E3
  time,         // T#1h2m, TIME#-5s
  string,       // 'text'
  type_prefix,  // INT# in INT#-5: text is the type's name
  // punctuation
  assign,       // :=
  output_assign,  // =>
  lparen, rparen, lbracket, rbracket, comma, semicolon, colon, dot, range,  // ..
  plus, minus, star, slash, power,  // **
  eq, ne, lt, le, gt, ge, ampersand,
  // keywords
  kw_program, kw_end_program, kw_function, kw_end_function, kw_function_block, kw_end_function_block,
  kw_configuration, kw_end_configuration, kw_resource, kw_end_resource, kw_on, kw_task, kw_with,
  kw_var, kw_var_input, kw_var_output, kw_var_in_out, kw_var_external, kw_var_global, kw_var_temp,
  kw_end_var, kw_retain, kw_non_retain, kw_constant,
  kw_if, kw_then, kw_elsif, kw_else, kw_end_if, kw_case, kw_of, kw_end_case, kw_for, kw_to, kw_by, kw_do,
  kw_end_for, kw_while, kw_end_while, kw_repeat, kw_until, kw_end_repeat, kw_exit, kw_return,
  kw_and, kw_or, kw_xor, kw_not, kw_mod, kw_true, kw_false,
};

struct Token {
  Tok kind = Tok::end_of_file;
  Location where;
  std::string text;             // as written (names: as the user spelled them)
  std::uint64_t int_value = 0;  // integer: magnitude (literals carry no sign)
  bool int_overflow = false;    // integer: did not fit 64 bits
  double real_value = 0.0;      // real
  std::int64_t time_ns = 0;     // time: nanoseconds, sign included
  std::string string_value;     // string: decoded bytes
  bool malformed = false;       // reported already; its value is meaningless
};

// What a token kind looks like in a message: "':='", "'END_IF'", "a name".
std::string describe(Tok kind);
// The upper-case form names are compared in.
std::string upper(std::string_view text);

// Lexes a whole file; errors go to diagnostics. Always ends with end_of_file.
std::vector<Token> lex(const SourceFile& file, std::uint32_t file_index, Diagnostics& diagnostics);

}  // namespace plcc
