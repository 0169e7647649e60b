// The cell rules every piece of generated code follows.
//
// A write is skipped while the target is forced; a write through a bound
// cell is skipped while the bound cell or the variable it is bound to is
// forced (the latter asked only when the former is not). Initialisation
// sets values and bindings whatever the flags say and only ever adds
// flag_retain. Flags and bound-cell pointers are changed by the debugger on
// another thread, so every access here is a relaxed atomic one: a plain load
// or store in the generated machine code, and no data race for the checker.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "include/plc_types.h"
#include "common/relaxed.h"

namespace plc {

// Whether config_init__ has run since load: before the first initialisation
// no bound cell is bound, so a cycle run that early (a host calling
// PLC_timer_notify or PlcLoop before startPLC) must run no program. An
// application's config_init__ marks it at its end; its config_run__ runs
// nothing until then.
bool configured();
void mark_configured();
// Back to before the first config_init__: cycles run no program until the
// next initialisation. For tests, which clear the cells as at load.
void forget_configuration();

inline constexpr std::uint8_t flag_forced = PLC_FLAG_FORCED;
inline constexpr std::uint8_t flag_retain = PLC_FLAG_RETAIN;

template <class Cell>
inline bool is_forced(Cell& cell) {
  return (load(cell.flags) & flag_forced) != 0;
}

// Reading: a value cell holds its (possibly forced) value; a bound cell's
// pointer leads to its target, or to the forced value while forced.
template <class Cell>
inline auto read(Cell& cell) {
  return load(cell.value);
}
template <class Ref>
inline auto read_bound(Ref& ref) {
  return load(*load(ref.value));
}

// A whole value of any elementary type into a variable's value, whatever
// its flags (initialisation, a global's __INIT_GLOBAL_<n>): one relaxed
// store, and for a STRING its 127 bytes one relaxed byte at a time (no
// lock-free store moves 127 bytes at once).
template <class T>
inline void store_value(T& to, T value) {
  store(to, value);
}
inline void store_value(IEC_STRING& to, IEC_STRING value) { copy_relaxed(&to, &value, sizeof to); }

// A write is a guard and a store. Code that must not even compute the
// value of a write that is skipped (a read through a binding it should not
// touch) tests the guard itself, may_write or may_write_bound, and then
// stores with store_cell or store_bound.
template <class Cell>
inline bool may_write(Cell& cell) {
  return !is_forced(cell);
}
template <class Cell, class V>
inline void store_cell(Cell& cell, V value) {
  store(cell.value, static_cast<decltype(cell.value)>(value));
}
template <class Cell, class V>
inline void write(Cell& cell, V value) {
  if (may_write(cell)) store_cell(cell, value);
}

// `target_forced` is the target global's __IS_GLOBAL_<n>_FORCED accessor,
// asked only when the bound cell itself is not forced.
template <class Ref>
inline bool may_write_bound(Ref& ref, IEC_BOOL (*target_forced)()) {
  return !is_forced(ref) && target_forced() == 0;
}
// The same rule where the code at hand defines the global itself (code
// generated from Structured Text): the global's flags byte is tested
// directly, as its __IS_GLOBAL_<n>_FORCED tests it, with no call.
template <class Ref, class Cell>
inline bool may_write_global(Ref& ref, Cell& global) {
  return !is_forced(ref) && !is_forced(global);
}
template <class Ref, class V>
inline void store_bound(Ref& ref, V value) {
  using T = std::remove_pointer_t<decltype(ref.value)>;
  store(*load(ref.value), static_cast<T>(value));
}
template <class Ref, class V>
inline void write_bound(Ref& ref, IEC_BOOL (*target_forced)(), V value) {
  if (may_write_bound(ref, target_forced)) store_bound(ref, value);
}
template <class Ref, class Cell, class V>
inline void write_global(Ref& ref, Cell& global, V value) {
  if (may_write_global(ref, global)) store_bound(ref, value);
}

inline void mark_retained(std::uint8_t& flags, IEC_BOOL retain) {
  if (retain) std::atomic_ref<std::uint8_t>(flags).fetch_or(flag_retain, std::memory_order_relaxed);
}

template <class Cell, class V>
inline void init_value(Cell& cell, V value, IEC_BOOL retain) {
  store(cell.value, static_cast<decltype(cell.value)>(value));
  mark_retained(cell.flags, retain);
}

// A STRING's initial value goes in whole, byte by byte.
inline void init_value(PLC_STRING_CELL& cell, const IEC_STRING& value, IEC_BOOL retain) {
  copy_relaxed(&cell.value, &value, sizeof cell.value);
  mark_retained(cell.flags, retain);
}

template <class Ref>
inline void init_bound(Ref& ref, decltype(ref.value) target, IEC_BOOL retain) {
  store(ref.value, target);
  mark_retained(ref.flags, retain);
}

}  // namespace plc

// A program's init operation expands its lists (its application's header) with these,
// with `data` and `retain` in scope: each local starts at its type's zero
// (the application declares no other initial values), each external is
// bound to the configuration's global of its name.
#define PLC_INIT_LOCAL(inst, name, type) plc::init_value(data->name, IEC_##type{}, retain);
#define PLC_BIND_EXTERNAL(inst, name, type) \
  plc::init_bound(data->name, __GET_GLOBAL_##name(), retain);
