/*
 * Keeps the properties of the elementary types in one constant table and derives names, implicit
 * conversions and integer ranges from it. An enumerator's value is its row's index, so the
 * enumeration and the table must change together.
 */
#include "compiler/types.h"

#include "compiler/ast.h"

namespace plcc {

namespace {

// Rows stand in the order of Elementary; one out of place would give a type its neighbour's
// properties. TIME is signed but neither integer, real nor bit string, so it widens to nothing but
// itself.
constexpr ElementaryInfo kInfo[kElementaryCount] = {
    {"BOOL", 1, false, false, false, true, "PLC_TYPE_BOOL"},
    {"SINT", 8, true, true, false, false, "PLC_TYPE_SINT"},
    {"INT", 16, true, true, false, false, "PLC_TYPE_INT"},
    {"DINT", 32, true, true, false, false, "PLC_TYPE_DINT"},
    {"LINT", 64, true, true, false, false, "PLC_TYPE_LINT"},
    {"USINT", 8, false, true, false, false, "PLC_TYPE_USINT"},
    {"UINT", 16, false, true, false, false, "PLC_TYPE_UINT"},
    {"UDINT", 32, false, true, false, false, "PLC_TYPE_UDINT"},
    {"ULINT", 64, false, true, false, false, "PLC_TYPE_ULINT"},
    {"REAL", 32, true, false, true, false, "PLC_TYPE_REAL"},
    {"LREAL", 64, true, false, true, false, "PLC_TYPE_LREAL"},
    {"BYTE", 8, false, false, false, true, "PLC_TYPE_BYTE"},
    {"WORD", 16, false, false, false, true, "PLC_TYPE_WORD"},
    {"DWORD", 32, false, false, false, true, "PLC_TYPE_DWORD"},
    {"LWORD", 64, false, false, false, true, "PLC_TYPE_LWORD"},
    {"TIME", 64, true, false, false, false, "PLC_TYPE_TIME"},
    {"STRING", 0, false, false, false, false, "PLC_TYPE_STRING"},
};

}  // namespace

const ElementaryInfo& info(Elementary t) { return kInfo[static_cast<int>(t)]; }

// The match is exact, so the caller passes the name in upper case; an unknown name gives nullopt.
std::optional<Elementary> elementary_named(std::string_view upper_name) {
  for (int i = 0; i < kElementaryCount; ++i) {
    if (upper_name == kInfo[i].name) return static_cast<Elementary>(i);
  }
  return std::nullopt;
}

bool widens_to(Elementary from, Elementary to) {
  if (from == to) return true;
  const ElementaryInfo& f = info(from);
  const ElementaryInfo& t = info(to);
  if (f.is_integer && t.is_integer) {
    if (f.is_signed == t.is_signed) return t.bits > f.bits;
    return !f.is_signed && t.is_signed && t.bits > f.bits;  // USINT into INT, never INT into UINT
  }
  // The limits keep every value exact: a REAL's 24-bit significand holds 16-bit integers, an
  // LREAL's 53 bits hold 32-bit ones. DINT therefore widens to LREAL but not to REAL, and LINT to
  // neither.
  if (f.is_integer && t.is_real) return t.bits == 32 ? f.bits <= 16 : f.bits <= 32;
  if (f.is_real && t.is_real) return t.bits > f.bits;
  // The bit strings widen among themselves; BOOL is not one of them here.
  if (f.is_bit_string && t.is_bit_string && from != Elementary::BOOL && to != Elementary::BOOL) {
    return t.bits > f.bits;
  }
  return false;
}

std::int64_t min_signed(Elementary t) {
  const ElementaryInfo& i = info(t);
  if (!i.is_signed) return 0;
  // Handled apart because negating 1 << 63 would overflow; for SINT the line below gives -(1 << 7)
  // = -128.
  if (i.bits >= 64) return INT64_MIN;
  return -(std::int64_t{1} << (i.bits - 1));
}

std::uint64_t max_unsigned(Elementary t) {
  const ElementaryInfo& i = info(t);
  // The sign bit holds no magnitude: SINT has 7 value bits and gives 127, USINT has 8 and gives
  // 255.
  unsigned value_bits = i.is_signed ? i.bits - 1 : i.bits;
  // Shifting a 64-bit value by 64 is undefined, so ULINT and LWORD return here.
  if (value_bits >= 64) return UINT64_MAX;
  return (std::uint64_t{1} << value_bits) - 1;
}

std::string Type::name() const {
  switch (kind) {
    case TypeKind::elementary: return info(elementary).name;
    case TypeKind::function_block: return block ? block->name : "a function block";
    case TypeKind::error: break;
  }
  return "<error>";
}

}  // namespace plcc
