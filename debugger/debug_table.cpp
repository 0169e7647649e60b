// The debug variable table and the retained-variable list, both taken from
// the application's descriptor; the table's enumeration; the retained size.
#include <cstdio>

#include "debugger/debugger.h"
#include "common/relaxed.h"
#include "runtime/application.h"
#include "runtime/report.h"

namespace plc {

DebugRows application_debug_variables() {
  const Application& app = application();
  return {app.debug_rows, app.debug_count};
}
DebugRows application_retained_variables() {
  const Application& app = application();
  return {app.retained_rows, app.retained_count};
}

namespace {

// The descriptor is constant-initialised, so these may read it here.
DebugRows active_table = application_debug_variables();
DebugRows retained_list = application_retained_variables();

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
