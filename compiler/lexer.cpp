/*
 * Turns the text of one source file into a list of tokens that ends with end_of_file, reporting
 * problems to the shared Diagnostics without stopping. The run loop alternates between skipping
 * blanks and comments and taking one token, whose first character decides which reader gets it.
 * The readers share one position, pos_, and leave it just behind what they consumed. Many broken
 * literals still yield a literal token with malformed set, so the parser gets a complete sequence.
 */
#include "compiler/lexer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace plcc {

namespace {

struct Keyword {
  const char* text;
  Tok kind;
};

// Spellings are upper case because words go through upper() before the lookup, which makes
// keywords case-insensitive. describe() searches the same table from kind to text, so an entry
// here also supplies the wording for messages.
constexpr Keyword kKeywords[] = {
    {"PROGRAM", Tok::kw_program}, {"END_PROGRAM", Tok::kw_end_program},
    {"FUNCTION", Tok::kw_function}, {"END_FUNCTION", Tok::kw_end_function},
    {"FUNCTION_BLOCK", Tok::kw_function_block}, {"END_FUNCTION_BLOCK", Tok::kw_end_function_block},
    {"CONFIGURATION", Tok::kw_configuration}, {"END_CONFIGURATION", Tok::kw_end_configuration},
    {"RESOURCE", Tok::kw_resource}, {"END_RESOURCE", Tok::kw_end_resource},
    {"ON", Tok::kw_on}, {"TASK", Tok::kw_task}, {"WITH", Tok::kw_with},
    {"VAR", Tok::kw_var}, {"VAR_INPUT", Tok::kw_var_input}, {"VAR_OUTPUT", Tok::kw_var_output},
    {"VAR_IN_OUT", Tok::kw_var_in_out}, {"VAR_EXTERNAL", Tok::kw_var_external},
    {"VAR_GLOBAL", Tok::kw_var_global}, {"VAR_TEMP", Tok::kw_var_temp}, {"END_VAR", Tok::kw_end_var},
    {"RETAIN", Tok::kw_retain}, {"NON_RETAIN", Tok::kw_non_retain}, {"CONSTANT", Tok::kw_constant},
    {"IF", Tok::kw_if}, {"THEN", Tok::kw_then}, {"ELSIF", Tok::kw_elsif}, {"ELSE", Tok::kw_else},
    {"END_IF", Tok::kw_end_if}, {"CASE", Tok::kw_case}, {"OF", Tok::kw_of}, {"END_CASE", Tok::kw_end_case},
    {"FOR", Tok::kw_for}, {"TO", Tok::kw_to}, {"BY", Tok::kw_by}, {"DO", Tok::kw_do},
    {"END_FOR", Tok::kw_end_for}, {"WHILE", Tok::kw_while}, {"END_WHILE", Tok::kw_end_while},
    {"REPEAT", Tok::kw_repeat}, {"UNTIL", Tok::kw_until}, {"END_REPEAT", Tok::kw_end_repeat},
    {"EXIT", Tok::kw_exit}, {"RETURN", Tok::kw_return}, {"AND", Tok::kw_and}, {"OR", Tok::kw_or},
    {"XOR", Tok::kw_xor}, {"NOT", Tok::kw_not}, {"MOD", Tok::kw_mod}, {"TRUE", Tok::kw_true},
    {"FALSE", Tok::kw_false},
};

// The elementary type names a typed literal may start with.
constexpr const char* kLiteralTypes[] = {"BOOL", "SINT", "INT", "DINT", "LINT", "USINT", "UINT", "UDINT",
                                         "ULINT", "REAL", "LREAL", "BYTE", "WORD", "DWORD", "LWORD",
                                         "STRING"};

// The underscore counts as a letter, so it may start or continue a name; a loop that must stop at
// it has to test for it separately.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 99 is above the bases in use (2, 8, 10 and 16), so one comparison rejects both non-digits and
// digits too large for the base.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Keeps a reference to the file's text, so the SourceFile must outlive it; tokens carry their own
// copies. pos_ is not reset, so one object serves for one run().
class Lexer {
 public:
  Lexer(const SourceFile& file, std::uint32_t index, Diagnostics& d) : src_(file.text), index_(index), diag_(d) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    for (;;) {
      skip_space_and_comments();
      Token t = next();
      bool done = t.kind == Tok::end_of_file;
      out.push_back(std::move(t));
      if (done) return out;
    }
  }

 private:
  Location at(std::size_t offset) const { return {index_, static_cast<std::uint32_t>(offset)}; }
  // Yields '\0' past the end, which is no letter, digit or operator, so readers can look ahead
  // without checking bounds themselves.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0'; }

  void skip_space_and_comments() {
    for (;;) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '/' && peek(1) == '/') {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else if ((c == '(' && peek(1) == '*') || (c == '/' && peek(1) == '*')) {
        skip_block_comment();
      } else {
        // A lone '/' or '(' also ends up here and is left for next() to read as an operator.
        return;
      }
    }
  }

  // (* ... *) and /* ... */ nest, each with its own kind.
  void skip_block_comment() {
    std::size_t start = pos_;
    std::vector<char> open;  // '(' or '/'
    while (pos_ < src_.size()) {
      char c = peek();
      if ((c == '(' || c == '/') && peek(1) == '*') {
        open.push_back(c);
        pos_ += 2;
      } else if (c == '*' && peek(1) == ')' && !open.empty() && open.back() == '(') {
        open.pop_back();
        pos_ += 2;
      } else if (c == '*' && peek(1) == '/' && !open.empty() && open.back() == '/') {
        open.pop_back();
        pos_ += 2;
      } else {
        ++pos_;
      }
      if (open.empty()) return;
    }
    // Reported at the outermost opener. pos_ is now at the end of the text, so the next token is
    // end_of_file.
    diag_.error(at(start), "unterminated comment");
  }

  // The text runs from start to pos_, so a reader must move past the token before calling this.
  Token make(Tok kind, std::size_t start) const {
    Token t;
    t.kind = kind;
    t.where = at(start);
    t.text = src_.substr(start, pos_ - start);
    return t;
  }

  Token malformed(Tok kind, std::size_t start) const {
    Token t = make(kind, start);
    t.malformed = true;
    return t;
  }

  Token next() {
    std::size_t start = pos_;
    // The end is recognised by position, not by character, so a zero byte inside the file is
    // reported as unexpected instead of ending it.
    if (pos_ >= src_.size()) return make(Tok::end_of_file, start);
    char c = peek();
    if (is_letter(c)) return name_or_prefixed_literal(start);
    if (is_digit(c)) return number(start);
    if (c == '\'') return string_literal(start);
    if (c == '"') {
      ++pos_;
      diag_.error(at(start), "double-quoted (WSTRING) literals are not supported");
      while (pos_ < src_.size() && src_[pos_] != '"' && src_[pos_] != '\n') ++pos_;
      if (peek() == '"') ++pos_;
      return malformed(Tok::string, start);
    }
    // Takes a two-character operator whose second character is `second`.
    auto two = [&](char second, Tok) -> bool {
      if (peek(1) != second) return false;
      pos_ += 2;
      return true;
    };
    // Two-character operators are tried before their first character alone; otherwise := would
    // split into ':' and '='.
    switch (c) {
      case ':': if (two('=', Tok::assign)) return make(Tok::assign, start); ++pos_; return make(Tok::colon, start);
      case '=': if (two('>', Tok::output_assign)) return make(Tok::output_assign, start); ++pos_; return make(Tok::eq, start);
      case '<':
        if (two('=', Tok::le)) return make(Tok::le, start);
        if (two('>', Tok::ne)) return make(Tok::ne, start);
        ++pos_; return make(Tok::lt, start);
      case '>': if (two('=', Tok::ge)) return make(Tok::ge, start); ++pos_; return make(Tok::gt, start);
      case '*': if (two('*', Tok::power)) return make(Tok::power, start); ++pos_; return make(Tok::star, start);
      case '.': if (two('.', Tok::range)) return make(Tok::range, start); ++pos_; return make(Tok::dot, start);
      case '(': ++pos_; return make(Tok::lparen, start);
      case ')': ++pos_; return make(Tok::rparen, start);
      case '[': ++pos_; return make(Tok::lbracket, start);
      case ']': ++pos_; return make(Tok::rbracket, start);
      case ',': ++pos_; return make(Tok::comma, start);
      case ';': ++pos_; return make(Tok::semicolon, start);
      case '+': ++pos_; return make(Tok::plus, start);
      case '-': ++pos_; return make(Tok::minus, start);
      case '/': ++pos_; return make(Tok::slash, start);
      case '&': ++pos_; return make(Tok::ampersand, start);
      default: break;
    }
    // Consumed before anything is reported, so that reading moves forward even on a bad character.
    ++pos_;
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      diag_.error(at(start), std::string("unexpected character '") + c + "'");
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02X", byte);
      diag_.error(at(start), std::string("unexpected byte 16#") + hex);
    }
    // Skip the rest of a bad run so one stray UTF-8 character is one error.
    while (pos_ < src_.size() && (static_cast<unsigned char>(src_[pos_]) & 0xC0) == 0x80) ++pos_;
    // A bad character yields no token. Blanks and comments behind it must be skipped first,
    // because next() expects to stand on a token.
    skip_space_and_comments();
    return next();
  }

  Token name_or_prefixed_literal(std::size_t start) {
    while (is_letter(peek()) || is_digit(peek())) ++pos_;
    // The upper-case form is for comparison; an identifier token keeps its spelling from the
    // source.
    std::string word = upper(src_.substr(start, pos_ - start));
    if (peek() == '#') {
      if (word == "T" || word == "TIME") {
        ++pos_;
        return time_literal(start);
      }
      for (const char* type : kLiteralTypes) {
        if (word == type) {
          // Only the prefix becomes a token, without the '#'. The value follows as tokens of its
          // own: INT#-5 gives type_prefix, minus and integer.
          Token t = make(Tok::type_prefix, start);
          t.text = word;
          ++pos_;  // the '#'
          return t;
        }
      }
      if (word == "D" || word == "DATE" || word == "TOD" || word == "TIME_OF_DAY" || word == "DT" ||
          word == "DATE_AND_TIME" || word == "LT" || word == "LTIME") {
        ++pos_;
        diag_.error(at(start), "'" + word + "#' literals are not supported");
        while (is_letter(peek()) || is_digit(peek()) || peek() == '-' || peek() == ':' || peek() == '.') ++pos_;
        // A malformed integer takes the literal's place, so the parser still sees a literal here.
        return malformed(Tok::integer, start);
      }
    }
    // Any other word before a '#' is treated as a plain word, and the following next() reports the
    // '#'.
    for (const Keyword& k : kKeywords) {
      if (word == k.text) return make(k.kind, start);
    }
    // The standard's names have no two underscores in a row; generated
    // code relies on that for names such as CONFIG0__VAR.
    if (word.find("__") != std::string::npos) {
      diag_.error(at(start), "'" + src_.substr(start, pos_ - start) + "' is not a valid name: two underscores in a row");
    }
    // A name rejected above is still returned as an identifier, which keeps the token sequence
    // intact.
    return make(Tok::identifier, start);
  }

  // Digits of one base with single underscores between them.
  bool digits(int base, std::uint64_t& value, bool& overflow, std::string& text) {
    // Stops at the first character that is no digit of the base. On overflow value wraps and the
    // flag is set, while text still collects the digits without underscores. The result is false
    // when there is no digit or an underscore is leading, doubled or trailing.
    std::size_t first = pos_;
    bool last_underscore = false;
    while (true) {
      char c = peek();
      if (c == '_') {
        if (pos_ == first || last_underscore) return false;
        last_underscore = true;
        ++pos_;
        continue;
      }
      int v = digit_value(c);
      if (v >= base) break;
      last_underscore = false;
      text += c;
      // Tests before multiplying, as the product itself would wrap. In base 10,
      // 1844674407370955161 may still take a 5, which gives UINT64_MAX, but a 6 overflows.
      if (value > (UINT64_MAX - static_cast<unsigned>(v)) / static_cast<unsigned>(base)) overflow = true;
      value = value * static_cast<unsigned>(base) + static_cast<unsigned>(v);
      ++pos_;
    }
    return pos_ > first && !last_underscore;
  }

  Token number(std::size_t start) {
    std::uint64_t value = 0;
    bool overflow = false;
    std::string decimal;
    bool ok = digits(10, value, overflow, decimal);
    if (peek() == '#') {
      // A based integer: 2#, 8# or 16#.
      ++pos_;
      std::uint64_t based = 0;
      bool based_overflow = false;
      std::string unused;
      int base = overflow ? 0 : static_cast<int>(value);
      if (base != 2 && base != 8 && base != 16) {
        while (digit_value(peek()) < 16 || peek() == '_') ++pos_;
        // The digits behind the '#' were skipped above, so they do not turn into further tokens.
        diag_.error(at(start), "the base of an integer literal is 2, 8 or 16, not " + decimal);
        return malformed(Tok::integer, start);
      }
      // digits() stops at the last 2 of 2#102; testing the next character makes that an error
      // instead of 2#10 followed by a separate 2.
      if (!digits(base, based, based_overflow, unused) || is_letter(peek()) || is_digit(peek())) {
        while (is_letter(peek()) || is_digit(peek())) ++pos_;
        diag_.error(at(start), "malformed base-" + std::to_string(base) + " literal");
        return malformed(Tok::integer, start);
      }
      Token t = make(Tok::integer, start);
      t.int_value = based;
      t.int_overflow = based_overflow;
      return t;
    }
    bool is_real = false;
    // A digit must follow the dot, so 1..5 is read as an integer, a range and an integer.
    if (peek() == '.' && is_digit(peek(1))) {
      is_real = true;
      ++pos_;
      decimal += '.';
      std::uint64_t unused_value = 0;
      bool unused_overflow = false;
      // digits() stands first so that it consumes the fraction even when ok is already false.
      ok = digits(10, unused_value, unused_overflow, decimal) && ok;
    }
    // An exponent alone makes a real, as in 1E3. Without a digit behind it, as in 1E+, the letter
    // is left to the check below, which makes the number malformed.
    if ((peek() == 'E' || peek() == 'e') &&
        (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
      is_real = true;
      decimal += 'e';
      ++pos_;
      if (peek() == '+' || peek() == '-') decimal += src_[pos_++];
      std::uint64_t unused_value = 0;
      bool unused_overflow = false;
      ok = digits(10, unused_value, unused_overflow, decimal) && ok;
    }
    // Letters joined to a number, as in 12abc, and the rest after a doubled underscore, as in
    // 1__2, are taken into the same token, so they give one error.
    if (is_letter(peek())) {
      while (is_letter(peek()) || is_digit(peek())) ++pos_;
      ok = false;
    }
    if (!ok) {
      diag_.error(at(start), "malformed number '" + src_.substr(start, pos_ - start) + "'");
      return malformed(is_real ? Tok::real : Tok::integer, start);
    }
    Token t = make(is_real ? Tok::real : Tok::integer, start);
    if (is_real) {
      // decimal has no underscores, at which strtod would stop: 1_000.5 is converted from 1000.5.
      t.real_value = std::strtod(decimal.c_str(), nullptr);
    } else {
      t.int_value = value;
      t.int_overflow = overflow;
    }
    return t;
  }

  // T#1h2m3s4ms, T#-5s, T#1.5s, T#2d_3h; the units in falling order, each once.
  Token time_literal(std::size_t start) {
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    } else if (peek() == '+') {
      ++pos_;
    }
    struct Unit {
      const char* name;
      long double ns;
    };
    // The order matters: the index of each unit must exceed that of the one before it, which is
    // how falling order without repeats is enforced.
    static constexpr Unit kUnits[] = {{"D", 86400e9L}, {"H", 3600e9L}, {"M", 60e9L}, {"S", 1e9L},
                                      {"MS", 1e6L},   {"US", 1e3L},    {"NS", 1.0L}};
    long double total = 0;
    int last_unit = -1;
    bool any = false;
    bool ok = true;
    while (is_digit(peek())) {
      std::size_t number_start = pos_;
      while (is_digit(peek()) || peek() == '_') ++pos_;
      if (peek() == '.' && is_digit(peek(1))) {
        ++pos_;
        while (is_digit(peek())) ++pos_;
      }
      std::string number;
      for (std::size_t i = number_start; i < pos_; ++i) {
        if (src_[i] != '_') number += src_[i];
      }
      // is_letter accepts '_', so the loop excludes it: in 2d_3h the unit is d. The whole run of
      // letters is compared, so ms does not match M.
      std::size_t unit_start = pos_;
      while (is_letter(peek()) && peek() != '_') ++pos_;
      std::string unit = upper(src_.substr(unit_start, pos_ - unit_start));
      int found = -1;
      for (int i = 0; i < 7; ++i) {
        if (unit == kUnits[i].name) found = i;
      }
      // Catches a missing, unknown, repeated or larger unit. T#5m1h fails at h, whose index 1 is
      // below the 2 of m.
      if (found < 0 || found <= last_unit) {
        ok = false;
        break;
      }
      last_unit = found;
      // T#1h30m adds 3600e9 and 30 * 60e9, giving 5400e9 ns.
      total += std::strtold(number.c_str(), nullptr) * kUnits[found].ns;
      any = true;
      if (peek() == '_') ++pos_;
    }
    // Whatever is still attached to the literal makes it malformed and is swallowed with it.
    if (is_letter(peek()) || is_digit(peek()) || peek() == '.') ok = false;
    while (is_letter(peek()) || is_digit(peek()) || peek() == '.' || peek() == '_') ++pos_;
    Token t = make(Tok::time, start);
    // any stays false when no digit follows the prefix or sign, as in a bare T#.
    if (!ok || !any) {
      diag_.error(at(start), "malformed time literal '" + t.text + "'");
      return malformed(Tok::time, start);
    }
    // The limit lies just below the largest int64 value, about 9.223e18, so rounding and negating
    // below stay in range.
    if (total > 9.2e18L) {
      diag_.error(at(start), "time literal '" + t.text + "' is out of range");
      return malformed(Tok::time, start);
    }
    std::int64_t ns = static_cast<std::int64_t>(std::llround(static_cast<double>(total)));
    t.time_ns = negative ? -ns : ns;
    return t;
  }

  // 'text' with the $ escapes ($$, $', $L, $N, $P, $R, $T, $hh) and '' for a quote.
  Token string_literal(std::size_t start) {
    ++pos_;
    std::string value;
    for (;;) {
      // The newline is left unread, so reading resumes normally with the line that follows.
      if (pos_ >= src_.size() || peek() == '\n') {
        Token t = make(Tok::string, start);
        diag_.error(at(start), "unterminated string literal");
        t.string_value = value;
        return t;
      }
      char c = src_[pos_++];
      if (c == '\'') {
        // A doubled quote stands for one quote and continues the string: 'it''s' gives it's.
        if (peek() == '\'') {
          value += '\'';
          ++pos_;
          continue;
        }
        break;
      }
      if (c != '$') {
        value += c;
        continue;
      }
      char e = peek();
      ++pos_;
      // The letters of the named escapes are not hex digits, so they cannot clash with $hh.
      switch (e) {
        case '$': value += '$'; break;
        case '\'': value += '\''; break;
        case '"': value += '"'; break;
        case 'L': case 'l': case 'N': case 'n': value += '\n'; break;
        case 'P': case 'p': value += '\f'; break;
        case 'R': case 'r': value += '\r'; break;
        case 'T': case 't': value += '\t'; break;
        default:
          if (digit_value(e) < 16 && digit_value(peek()) < 16) {
            // $41 gives 4 * 16 + 1 = 65, the letter A. The first digit is already consumed, the
            // second only after this.
            value += static_cast<char>(digit_value(e) * 16 + digit_value(peek()));
            ++pos_;
          } else {
            // pos_ - 2 is the position of the '$'. An unknown escape adds nothing to the value,
            // and the string goes on.
            diag_.error(at(pos_ - 2), "unknown escape '$" + std::string(1, e ? e : ' ') + "' in a string");
            // At the end of the text there was no character to consume; stepping back keeps pos_
            // within bounds, and the loop then reports the unterminated string.
            if (e == '\0') --pos_;
          }
      }
    }
    Token t = make(Tok::string, start);
    t.string_value = std::move(value);
    return t;
  }

  const std::string& src_;
  std::uint32_t index_;
  Diagnostics& diag_;
  std::size_t pos_ = 0;
};

}  // namespace

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// through.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string describe(Tok kind) {
  switch (kind) {
    case Tok::end_of_file: return "the end of the file";
    case Tok::identifier: return "a name";
    case Tok::integer: return "an integer";
    case Tok::real: return "a real number";
    case Tok::time: return "a time literal";
    case Tok::string: return "a string";
    case Tok::type_prefix: return "a typed literal";
    case Tok::assign: return "':='";
    case Tok::output_assign: return "'=>'";
    case Tok::lparen: return "'('";
    case Tok::rparen: return "')'";
    case Tok::lbracket: return "'['";
    case Tok::rbracket: return "']'";
    case Tok::comma: return "','";
    case Tok::semicolon: return "';'";
    case Tok::colon: return "':'";
    case Tok::dot: return "'.'";
    case Tok::range: return "'..'";
    case Tok::plus: return "'+'";
    case Tok::minus: return "'-'";
    case Tok::star: return "'*'";
    case Tok::slash: return "'/'";
    case Tok::power: return "'**'";
    case Tok::eq: return "'='";
    case Tok::ne: return "'<>'";
    case Tok::lt: return "'<'";
    case Tok::le: return "'<='";
    case Tok::gt: return "'>'";
    case Tok::ge: return "'>='";
    case Tok::ampersand: return "'&'";
    default: break;
  }
  // Keywords are worded from their table entry, so kw_end_if reads as 'END_IF' in a message.
  for (const Keyword& k : kKeywords) {
    if (k.kind == kind) return std::string("'") + k.text + "'";
  }
  return "a token";
}

// Each call builds its own Lexer, so files share nothing but the diagnostics. file_index goes into
// the token locations to tell which file an offset belongs to.
std::vector<Token> lex(const SourceFile& file, std::uint32_t file_index, Diagnostics& diagnostics) {
  return Lexer(file, file_index, diagnostics).run();
}

}  // namespace plcc
