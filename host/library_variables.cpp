// Reading and checking a library's variables file.
#include "host/library_variables.h"

#include <algorithm>
#include <map>
#include <vector>

#include "host/errors.h"

namespace host {
namespace {

// The rows of the library's debug table, in index order. The visitor takes
// no context, so the rows are gathered into this while one call runs.
thread_local std::vector<PLC_DEBUG_VARIABLE>* g_gathering = nullptr;
void gather_row(const PLC_DEBUG_VARIABLE* row) { g_gathering->push_back(*row); }

// The library names no variable, but its debug table says where each cell
// lies and whether it is bound: a row must be its global's cell, or lie in
// its owner's cell (before the next cell the file names), and be bound
// where the file says so. This finds a variable renamed into another's
// place or into another owner. How many rows there are is checked on the
// first traced cycle.
bool check_against_debug_table(const PlcBinding& plc, const std::string& file, const VariableTable& vars,
                               std::string* error) {
  if (plc.__for_each_variable_do == nullptr) return true;
  std::vector<PLC_DEBUG_VARIABLE> rows;
  g_gathering = &rows;
  plc.__for_each_variable_do(gather_row);
  g_gathering = nullptr;
  std::map<uintptr_t, std::string> cells;  // by address: every cell the file names
  for (const Variable& v : vars.rows()) {
    cells.emplace(reinterpret_cast<uintptr_t>(plc.symbol(v.cell_symbol().c_str())), v.cell_symbol());
  }
  auto mismatch = [&](const Variable& v, const std::string& why) {
    return fail(error, "the variables file '" + file + "' does not match the library '" + plc.path() +
                           "': debug index " + std::to_string(v.index) + " is not " + v.name + " (" + why +
                           ")");
  };
  for (const Variable& v : vars.rows()) {
    if (v.index >= rows.size()) break;
    const PLC_DEBUG_VARIABLE& row = rows[v.index];
    const bool bound = row.type >= PLC_TYPE_BOUND_BASE;
    if (bound != (v.kind == "bound")) {
      return mismatch(v, std::string("the library's cell there is ") + (bound ? "bound" : "a value") +
                             ", the file says " + v.kind);
    }
    // The trace's bytes are read by the file's type: it must be the library's.
    if (const IecType* t = iec_type_of_code(row.type); t == nullptr || v.type != t->name) {
      return mismatch(v, std::string("the library's cell there is a ") + (t ? t->name : "value of no type") +
                             ", the file says " + v.type);
    }
    const auto at = reinterpret_cast<uintptr_t>(row.cell);
    const auto owner = cells.find(reinterpret_cast<uintptr_t>(plc.symbol(v.cell_symbol().c_str())));
    const auto next = std::next(owner);
    const bool inside = v.is_global() ? at == owner->first
                                      : at >= owner->first && (next == cells.end() || at < next->first);
    if (!inside) {
      auto holder = cells.upper_bound(at);
      const std::string where = holder == cells.begin() ? std::string("outside every cell the file names")
                                                        : "in " + std::prev(holder)->second;
      return mismatch(v, "the library's cell there lies " + where + ", not in " + v.cell_symbol());
    }
  }
  return true;
}

}  // namespace

bool load_library_variables(const PlcBinding& plc, const std::string& given, std::string* file,
                            VariableTable* vars, std::string* error) {
  *file = given.empty() ? variables_path_for(plc.path()) : given;
  if (!vars->load(*file, error)) return false;
  for (const Variable& v : vars->rows()) {
    const std::string cell = v.cell_symbol();
    if (cell.empty() || plc.symbol(cell.c_str()) == nullptr) {
      return fail(error, "the variables file '" + *file + "' does not match the library '" +
                             plc.path() + "': it lists " + v.name +
                             ", which the library does not export" +
                             (cell.empty() ? "" : " (no symbol '" + cell + "')"));
    }
    if (value_width(v.type) == 0) {
      return fail(error, "the variables file '" + *file + "' lists " + v.name + " of type " + v.type +
                             ", which plcctl cannot show");
    }
  }
  return check_against_debug_table(plc, *file, *vars, error);
}

}  // namespace host
