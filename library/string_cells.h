// STRING cells under the cell rules: a STRING value is always moved whole,
// length byte and all 126 character bytes, and never into a forced cell.
#pragma once

#include <cstring>

#include "library/cells.h"

namespace plc {

// Initialisation: all 127 value bytes zero (the empty string); only ever
// adds flag_retain.
inline void init_string(PLC_STRING_CELL& cell, IEC_BOOL retain) {
  std::memset(&cell.value, 0, sizeof cell.value);
  mark_retained(cell.flags, retain);
}

// The write rule for a STRING: the whole value, unless the target is forced.
// Byte by byte relaxed, as every cell access that another thread may make
// at the same time (the debugger's copies).
inline void write_string(PLC_STRING_CELL& to, const IEC_STRING& value) {
  if (!is_forced(to)) copy_relaxed(&to.value, &value, sizeof to.value);
}

// A STRING's length byte read as the number of characters in use: a length
// outside 0..126 (a value a host or the debugger wrote) never reaches past
// the 126 character bytes.
inline unsigned string_length(const IEC_STRING& value) {
  const int length = value.len;
  if (length < 0) return 0;
  return length > PLC_STRING_MAX ? unsigned{PLC_STRING_MAX} : static_cast<unsigned>(length);
}

}  // namespace plc
