// The application as the runtime sees it: one descriptor, defined by the
// application linked into the library, that the lifecycle, the debugger
// and the retain store read. Nothing in the runtime names a variable of an
// application; what it needs comes from here.
//
//   entry points     config_init__ and config_run__ (or their equivalents)
//   debug rows       the debugger's table: cell and type code, by debug index
//   retained rows    the variables the retain store saves, in offset order
//   default tick     the tick period the application was written for
//   variables rows   the variables file's rows: full name, cell kind, IEC type
//
// An application defines its descriptor by expanding its lists
// (PLC_DEFINE_APPLICATION in library/application_lists.h).
#pragma once

#include <cstdint>

#include "include/plcapp.h"

namespace plc {

// One row of the variables file (debug index is the row's position).
struct VariableRow {
  const char* name;  // full name, e.g. "CONFIG.VARIABLE" or "RESOURCE.INSTANCE.VARIABLE"
  const char* kind;  // "value" or "bound"
  const char* type;  // IEC type as PLC_TYPES names it
};

struct Application {
  const char* name;                         // the library's name, e.g. "plcapp"
  void (*config_init)();                    // at every start, before the debugger
  void (*config_run)(std::uint32_t tick);   // once per cycle
  std::uint64_t default_tick_ns;            // common_ticktime__ at load
  const PLC_DEBUG_VARIABLE* debug_rows;     // by debug index
  std::uint32_t debug_count;
  const PLC_DEBUG_VARIABLE* retained_rows;  // ascending offsets from 0, each its value's width
  std::uint32_t retained_count;
  const VariableRow* variables;             // debug_count rows, in debug-index order
};

// The descriptor of the application linked in. Constant-initialised, so it
// may be read from any static initialiser.
const Application& application();

}  // namespace plc
