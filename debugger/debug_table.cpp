// The debug variable table: dbgvardsc, generated from the application's one
// list of debuggable variables; its enumeration; the retained-variable list
// and its size.
#include <cstdio>

#include "application/variables.h"
#include "debugger/debugger.h"
#include "common/relaxed.h"
#include "runtime/report.h"

namespace plc {

#define PLC_DEBUG_ROW_GLOBAL(name, type) PLC_DEBUG_VARIABLE{&CONFIG0__##name, PLC_TYPE_##type},
#define PLC_DEBUG_ROW_VAR(instance, name, type) PLC_DEBUG_VARIABLE{&RES0__##instance.name, PLC_TYPE_##type},
// The added base makes is_bound true for the code, so the engine takes the cell as a pointer
// followed by its flags byte, not as a value.
#define PLC_DEBUG_ROW_REF(instance, name, type) \
  PLC_DEBUG_VARIABLE{&RES0__##instance.name, PLC_TYPE_BOUND_BASE + PLC_TYPE_##type},
const PLC_DEBUG_VARIABLE dbgvardsc[] = {
    PLC_DEBUG_VARIABLES(PLC_DEBUG_ROW_GLOBAL, PLC_DEBUG_ROW_VAR, PLC_DEBUG_ROW_REF)};
#undef PLC_DEBUG_ROW_GLOBAL
#undef PLC_DEBUG_ROW_VAR
#undef PLC_DEBUG_ROW_REF
static_assert(sizeof dbgvardsc / sizeof dbgvardsc[0] == kDebugVariableCount);
// Pins the table's length: adding or removing a debuggable variable stops the build until this
// number is changed too.
static_assert(kDebugVariableCount == 96);

namespace {

DebugRows active_table{dbgvardsc, kDebugVariableCount};
DebugRows retained_list{nullptr, 0};  // nothing is declared retained

}  // namespace

DebugRows debug_variables() { return active_table; }
void set_debug_variables(DebugRows table) { active_table = table; }
DebugRows retained_variables() { return retained_list; }
void set_retained_variables(DebugRows table) { retained_list = table; }

}  // namespace plc

extern "C" {

void __for_each_variable_do(void (*visit)(const PLC_DEBUG_VARIABLE* row)) {
  if (visit == nullptr) return;
  // One copy of the rows and count serves the whole walk, even if visit installs another table.
  const plc::DebugRows table = plc::debug_variables();
  for (std::uint32_t i = 0; i < table.count; ++i) {
    // A skipped row still occupies its debug index, so counting the visits does not give indexes.
    if (table.rows[i].type != PLC_TYPE_NOT_DEBUGGABLE) visit(&table.rows[i]);
  }
}

int32_t GetRetainSize(void) {
  const plc::DebugRows retained = plc::retained_variables();
  std::size_t size = 0;
  // Widths add up without padding, exactly as the save and restore steps advance their offsets: a
  // STRING and a BOOL take 127 + 1 = 128 bytes, an empty list 0.
  for (std::uint32_t i = 0; i < retained.count; ++i) size += plc::type_width(retained.rows[i].type);
  plc::print_message("Retain size %d \n", static_cast<int>(size));
  return static_cast<int32_t>(size);
}

}  // extern "C"
