// ADD__UINT__UINT, EQ__BOOL__UINT and AND__BOOL__BOOL: see
// standard_functions.h for the calling convention. They keep no state and
// run on the cycle thread inside POU bodies.
#include "library/standard_functions.h"

#include <cstdarg>

namespace {

// Each operand occupies a full int-sized argument slot.
IEC_UINT next_uint(va_list& operands) { return static_cast<IEC_UINT>(va_arg(operands, unsigned int)); }
IEC_BOOL next_bool(va_list& operands) { return static_cast<IEC_BOOL>(va_arg(operands, unsigned int)); }

// EN FALSE: FALSE through ENO and false returned, so that the function
// returns 0 without reading an operand. EN TRUE: TRUE through ENO.
bool enabled(IEC_BOOL EN, IEC_BOOL* ENO) {
  const bool on = EN != 0;
  if (ENO != nullptr) *ENO = on ? 1 : 0;
  return on;
}

}  // namespace

extern "C" {

IEC_UINT ADD__UINT__UINT(IEC_BOOL EN, IEC_BOOL* ENO, IEC_UINT count, ...) {
  if (!enabled(EN, ENO)) return 0;
  va_list operands;
  va_start(operands, count);
  IEC_UINT sum = next_uint(operands);
  for (unsigned i = 1; i < count; ++i) sum = static_cast<IEC_UINT>(sum + next_uint(operands));
  va_end(operands);
  return sum;
}

IEC_BOOL EQ__BOOL__UINT(IEC_BOOL EN, IEC_BOOL* ENO, IEC_UINT count, ...) {
  if (!enabled(EN, ENO)) return 0;
  va_list operands;
  va_start(operands, count);
  const IEC_UINT first = next_uint(operands);
  IEC_BOOL equal = 1;
  for (unsigned i = 1; i < count && equal; ++i) {
    if (next_uint(operands) != first) equal = 0;
  }
  va_end(operands);
  return equal;
}

IEC_BOOL AND__BOOL__BOOL(IEC_BOOL EN, IEC_BOOL* ENO, IEC_UINT count, ...) {
  if (!enabled(EN, ENO)) return 0;
  va_list operands;
  va_start(operands, count);
  IEC_BOOL result = next_bool(operands);
  for (unsigned i = 1; i < count && result != 0; ++i) result = next_bool(operands) != 0 ? 1 : 0;
  va_end(operands);
  return result;
}

}  // extern "C"
