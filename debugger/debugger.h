// What the debugger's modules share, and the seams its tests use.
//
//   type codes        width, cell kind and flags position from the code alone
//   variable tables   the application's table, and the table the engine works on
//   retained list     the variables the retain store saves
//   state             back to load state, for tests
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/plcapp.h"

namespace plc {

// ---- Type codes ---------------------------------------------------------------

inline constexpr std::uint32_t kLastDebuggableType = 59;
inline constexpr std::size_t kStringBytes = sizeof(IEC_STRING);  // 127

// The elementary code (0..19) of a variable's type code (0..59).
constexpr std::uint32_t elementary_type(std::uint32_t code) { return code % 20; }
constexpr bool is_debuggable(std::uint32_t code) { return code <= kLastDebuggableType; }
constexpr bool is_bound(std::uint32_t code) { return code >= 20 && code <= kLastDebuggableType; }
constexpr bool is_write_back(std::uint32_t code) { return code >= 40 && code <= kLastDebuggableType; }
constexpr bool is_string(std::uint32_t code) { return elementary_type(code) == PLC_TYPE_STRING; }

// Bytes of the value a cell of each elementary code holds or leads to (the
// host's value_width answers the same for a type's name, 0 if it cannot force it).
inline constexpr std::uint8_t kValueWidths[20] = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8,
                                                  8, 1, 2, 4, 8, 1, 127, 8, 8, 8};
constexpr std::size_t type_width(std::uint32_t code) { return kValueWidths[elementary_type(code)]; }

// ---- Variable tables --------------------------------------------------------

struct DebugRows {
  const PLC_DEBUG_VARIABLE* rows;
  std::uint32_t count;
};

// The table the engine resolves debug indexes through: the application's
// (its descriptor's debug rows, runtime/application.h) unless a test
// installed another. Change it only while no PLC runs.
DebugRows debug_variables();
void set_debug_variables(DebugRows table);

// The retained variables, in ascending order of their offsets, which run
// contiguously from 0 (each takes its value's width): the application's
// descriptor's retained rows unless a test installed others.
DebugRows retained_variables();
void set_retained_variables(DebugRows table);

// ---- State --------------------------------------------------------------------

// Lists, buffers and positions as at load, cells untouched; the tables
// back to the application's. For tests.
DebugRows application_debug_variables();
DebugRows application_retained_variables();
void reset_debugger();

}  // namespace plc
