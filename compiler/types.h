// The elementary types the runtime has cells for, and the standard's rules
// of implicit widening among them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plcc {

enum class Elementary : std::uint8_t {
  BOOL, SINT, INT, DINT, LINT, USINT, UINT, UDINT, ULINT, REAL, LREAL, BYTE, WORD, DWORD, LWORD, TIME, STRING,
};
constexpr int kElementaryCount = 17;

struct ElementaryInfo {
  const char* name;
  unsigned bits;      // value bits (STRING: 0)
  bool is_signed;     // signed integers, reals and TIME
  bool is_integer;    // SINT..ULINT
  bool is_real;       // REAL, LREAL
  bool is_bit_string; // BOOL, BYTE..LWORD
  const char* type_code;  // the runtime's PLC_TYPE_* name
};

const ElementaryInfo& info(Elementary t);
std::optional<Elementary> elementary_named(std::string_view upper_name);

// Implicit conversion from `from` to `to` as the standard allows it: the
// integers widen within their signedness, an unsigned one into a wider
// signed one, integers of at most 16 bits into REAL and of at most 32 into
// LREAL, REAL into LREAL, and the bit strings into wider bit strings.
bool widens_to(Elementary from, Elementary to);

// The range of an integer type as signed/unsigned 64-bit bounds.
std::int64_t min_signed(Elementary t);
std::uint64_t max_unsigned(Elementary t);  // for unsigned integers and bit strings

// The type a category of literal takes when nothing else decides it.
enum class TypeKind : std::uint8_t { elementary, function_block, error };

// The type of a variable or an expression. An untyped literal carries the
// literal flag until a context gives it a type.
struct Type {
  TypeKind kind = TypeKind::error;
  Elementary elementary = Elementary::BOOL;
  const struct Pou* block = nullptr;  // function block type

  static Type of(Elementary e) { return {TypeKind::elementary, e, nullptr}; }
  static Type fb(const Pou* p) { return {TypeKind::function_block, Elementary::BOOL, p}; }
  static Type error() { return {}; }
  bool is_error() const { return kind == TypeKind::error; }
  bool is(Elementary e) const { return kind == TypeKind::elementary && elementary == e; }
  bool is_elementary() const { return kind == TypeKind::elementary; }
  bool operator==(const Type& other) const {
    return kind == other.kind && (kind != TypeKind::elementary || elementary == other.elementary) &&
           block == other.block;
  }
  std::string name() const;
};

}  // namespace plcc
