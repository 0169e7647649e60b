// The trace and force engine, and the debugger's lifecycle hooks.
//
//   state              the trace and force lists, force and trace buffers
//   cell access        value, flags and pointer from a row's type code
//   registration       RegisterDebugVariable, ResetDebugVariables
//   the cycle's step   __publish_debug: write-back, trace, hand-over, retain copy
//   the host's fetch   GetDebugData, FreeDebugData
//   start and stop     __init_debug, __cleanup_debug
//
// Who touches what: the lists and force_buffer, flags bytes and bound-cell
// pointers are changed by the host only while it holds the debug section
// and by the cycle only in __publish_debug while it holds it. The programs
// read flags and pointers outside the section, so every access to a cell,
// a slot or a bound target is a relaxed atomic one, and a registration
// that forces waits (on the host's side) for the programs of a running
// cycle to finish before it stores the forced value: a program write that
// tested the flag before the force cannot overwrite it afterwards.
// trace_buffer_state passes between the cycle and the host only by
// compare-exchange (the stop sets it after the cycle thread has ended);
// the trace buffer is written by the cycle after taking it and read by the
// host between the delivery and FreeDebugData.
#include <cstring>

#include "debugger/debugger.h"
#include "include/plcapp.h"
#include "platform/platform.h"
#include "runtime/plc_runtime.h"
#include "runtime/program_phase.h"
#include "common/relaxed.h"
#include "runtime/retain_rows.h"

namespace plc {
namespace {

// ---- State ------------------------------------------------------------------

struct ForceEntry {
  std::uint32_t index;  // debug index
  void* saved_pointer;  // bound cell: its binding before the first force; else unused
};

constexpr std::size_t kTraceListLength = PLC_TRACE_LIST_LENGTH;
constexpr std::size_t kForceListLength = PLC_FORCE_LIST_LENGTH;
constexpr std::size_t kForceBufferBytes = PLC_FORCE_BUFFER_BYTES;
constexpr std::size_t kTraceBufferBytes = 4096;

std::uint32_t trace_list[kTraceListLength];
std::uint32_t* trace_list_addvar_cursor = trace_list;
std::uint32_t* trace_list_collect_cursor = trace_list;

ForceEntry force_list[kForceListLength];
ForceEntry* force_list_addvar_cursor = force_list;
ForceEntry* force_list_apply_cursor = force_list;

std::uint8_t force_buffer[kForceBufferBytes];
std::uint8_t* force_buffer_cursor = force_buffer;

std::uint8_t trace_buffer[kTraceBufferBytes];
std::uint8_t* trace_buffer_cursor = trace_buffer;  // read by the host in GetDebugData

// How long the stop waits for a host to leave the debug section before it
// leaves the lists to the next start.
constexpr std::uint32_t kStopSectionWaitMs = 1000;

// Who owns the trace buffer. The cycle takes a free buffer, writes it and
// marks it handed over before it signals; GetDebugData delivers only a
// buffer marked handed over, so a signal left from a buffer the host freed
// without fetching it (or a stray FreeDebugData while the cycle writes)
// never delivers a buffer the cycle may write again.
std::int32_t trace_buffer_state;
constexpr std::int32_t kFree = 0;
constexpr std::int32_t kTaken = 1;       // the cycle writes it
constexpr std::int32_t kHandedOver = 2;  // written and signalled, not fetched yet
constexpr std::int32_t kHeld = 3;        // delivered; the host's until FreeDebugData
constexpr std::int32_t kStopped = 4;     // the stop's empty buffer: no free withdraws it

// The used part of each list, never past its end: a walk is bounded by the
// list's length whatever a cursor holds.
const ForceEntry* forces_end() {
  const ForceEntry* end = force_list_addvar_cursor;
  return end >= force_list && end <= force_list + kForceListLength ? end : force_list;
}
const std::uint32_t* traces_end() {
  const std::uint32_t* end = trace_list_addvar_cursor;
  return end >= trace_list && end <= trace_list + kTraceListLength ? end : trace_list;
}

void rewind_positions() {
  trace_list_addvar_cursor = trace_list;
  trace_list_collect_cursor = trace_list;
  force_list_addvar_cursor = force_list;
  force_list_apply_cursor = force_list;
  force_buffer_cursor = force_buffer;
  store(trace_buffer_cursor, trace_buffer);
}

// ---- Cell access ----------------------------------------------------------------

std::uint8_t* bytes_of(void* p) { return static_cast<std::uint8_t*>(p); }

// The flags byte follows the value of a value cell and the pointer of a
// bound cell.
std::uint8_t& flags_of(const PLC_DEBUG_VARIABLE& row) {
  const std::size_t offset = is_bound(row.type) ? sizeof(void*) : type_width(row.type);
  return bytes_of(row.cell)[offset];
}
void*& pointer_of(const PLC_DEBUG_VARIABLE& row) { return *static_cast<void**>(row.cell); }

void set_forced(const PLC_DEBUG_VARIABLE& row) {
  std::atomic_ref<std::uint8_t>(flags_of(row)).fetch_or(PLC_FLAG_FORCED, std::memory_order_relaxed);
}
void clear_forced(const PLC_DEBUG_VARIABLE& row) {
  std::atomic_ref<std::uint8_t>(flags_of(row))
      .fetch_and(static_cast<std::uint8_t>(~PLC_FLAG_FORCED), std::memory_order_relaxed);
}

// Where the row's value is: its value field, or where its pointer leads.
std::uint8_t* value_of(const PLC_DEBUG_VARIABLE& row) {
  if (!is_bound(row.type)) return bytes_of(row.cell);
  return bytes_of(std::atomic_ref<void*>(pointer_of(row)).load(std::memory_order_relaxed));
}

// Copies a value of `width` bytes into or out of memory the programs use
// concurrently: whole when it is a naturally aligned 2, 4 or 8 bytes (so
// the programs never see half of it), else byte by byte.
template <class T>
bool copy_whole(std::uint8_t* to, const std::uint8_t* from, bool to_shared) {
  const std::uint8_t* shared = to_shared ? to : from;
  if (reinterpret_cast<std::uintptr_t>(shared) % alignof(T) != 0) return false;
  T word;
  if (to_shared) {
    std::memcpy(&word, from, sizeof word);
    std::atomic_ref<T>(*reinterpret_cast<T*>(to)).store(word, std::memory_order_relaxed);
  } else {
    word = std::atomic_ref<T>(*reinterpret_cast<T*>(const_cast<std::uint8_t*>(from)))
               .load(std::memory_order_relaxed);
    std::memcpy(to, &word, sizeof word);
  }
  return true;
}
void copy_value(std::uint8_t* to, const std::uint8_t* from, std::size_t width, bool to_shared) {
  bool done = false;
  switch (width) {
    case 1:
      copy_relaxed(to, from, 1);  // BOOL and the other byte types: the common case
      return;
    case 2: done = copy_whole<std::uint16_t>(to, from, to_shared); break;
    case 4: done = copy_whole<std::uint32_t>(to, from, to_shared); break;
    case 8: done = copy_whole<std::uint64_t>(to, from, to_shared); break;
    default: break;
  }
  if (!done) copy_relaxed(to, from, width);
}
void store_value(std::uint8_t* shared, const void* from, std::size_t width) {
  copy_value(shared, static_cast<const std::uint8_t*>(from), width, true);
}

// A STRING's length byte, read as signed; one outside 0..126 (which the
// cell model never produces, but a host or a retain file may) is held to
// that range, so no copy reaches past the value's 127 bytes.
std::uint8_t shared_string_length(const std::uint8_t* value) {
  const auto length = static_cast<std::int8_t>(load(*const_cast<std::uint8_t*>(value)));
  if (length < 0) return 0;
  return length > PLC_STRING_MAX ? PLC_STRING_MAX : static_cast<std::uint8_t>(length);
}

// ---- Registration ---------------------------------------------------------------

// The binding of a bound cell before its first force since the last reset:
// a cell forced again already points at its earlier slot.
void* binding_before_forces(std::uint32_t index, const PLC_DEBUG_VARIABLE& row) {
  for (const ForceEntry *e = force_list, *end = forces_end(); e < end; ++e) {
    if (e->index == index) return e->saved_pointer;
  }
  return std::atomic_ref<void*>(pointer_of(row)).load(std::memory_order_relaxed);
}

void undo_forces() {
  const DebugRows table = debug_variables();
  for (const ForceEntry *e = force_list, *end = forces_end(); e < end; ++e) {
    if (e->index >= table.count) continue;
    const PLC_DEBUG_VARIABLE& row = table.rows[e->index];
    if (is_bound(row.type)) {
      // Re-pointed before the flag clears: a program that sees the flag
      // clear reads the target again.
      std::atomic_ref<void*>(pointer_of(row)).store(e->saved_pointer, std::memory_order_release);
    }
    clear_forced(row);
  }
}

// Forces registered while no configuration was initialised (before the
// first start, or between a stop and the next start) end here. Their
// entries saved the pointers of that moment, null before the first start;
// the initialisation that has just run bound every cell to its variable
// again, and that binding is the one to keep. So only the flags clear.
void drop_forces_after_init() {
  const DebugRows table = debug_variables();
  for (const ForceEntry *e = force_list, *end = forces_end(); e < end; ++e) {
    if (e->index < table.count) clear_forced(table.rows[e->index]);
  }
}

// The trace buffer is left as it is: one the host holds (between
// GetDebugData and FreeDebugData) stays the host's until its
// FreeDebugData. Freeing it here would let the cycle rewrite it under the
// host, and the host's own FreeDebugData would then free the cycle's next
// buffer.
std::int32_t fail_registration(std::int32_t code) {
  ResetDebugVariables();
  return code;
}

// ---- The cycle's step -----------------------------------------------------------

// Forced values of write-back bound cells into the variables they are bound to.
void write_back_forces(const DebugRows& table) {
  const std::uint8_t* slot = force_buffer;
  for (force_list_apply_cursor = force_list; force_list_apply_cursor < forces_end();
       ++force_list_apply_cursor) {
    const ForceEntry& entry = *force_list_apply_cursor;
    if (entry.index >= table.count) continue;
    const std::uint32_t code = table.rows[entry.index].type;
    if (!is_bound(code)) continue;
    const std::size_t width = type_width(code);
    if (is_write_back(code) && entry.saved_pointer != nullptr) {
      store_value(bytes_of(entry.saved_pointer), slot, width);
    }
    slot += width;
  }
}

// Every traced value into the trace buffer, until one would reach its last byte.
void collect_trace(const DebugRows& table) {
  std::uint8_t* cursor = trace_buffer;
  const std::uint8_t* const end = trace_buffer + kTraceBufferBytes;
  for (trace_list_collect_cursor = trace_list; trace_list_collect_cursor < traces_end();
       ++trace_list_collect_cursor) {
    if (*trace_list_collect_cursor >= table.count) continue;
    const PLC_DEBUG_VARIABLE& row = table.rows[*trace_list_collect_cursor];
    const std::uint8_t* value = value_of(row);
    std::size_t size;
    std::uint8_t length = 0;
    if (is_string(row.type)) {
      length = value != nullptr ? shared_string_length(value) : 0;
      size = std::size_t{length} + 1;
    } else {
      size = type_width(row.type);
    }
    if (static_cast<std::size_t>(end - cursor) <= size) break;
    if (value == nullptr) {
      std::memset(cursor, 0, size);  // a bound cell not bound yet
    } else if (is_string(row.type)) {
      cursor[0] = length;
      copy_relaxed(cursor + 1, value + 1, length);
    } else {
      copy_value(cursor, value, size, false);
    }
    cursor += size;
  }
  store(trace_buffer_cursor, cursor);
}

}  // namespace

void reset_debugger() {
  open_debug_section();
  rewind_positions();
  std::atomic_ref<std::int32_t>(trace_buffer_state).store(kFree, std::memory_order_relaxed);
  set_debug_variables(application_debug_variables());
  set_retained_variables(application_retained_variables());
}

}  // namespace plc

using namespace plc;

extern "C" {

int32_t RegisterDebugVariable(int32_t index, void* force) {
  const DebugRows table = debug_variables();
  const auto idx = static_cast<std::uint32_t>(index);
  if (idx >= table.count) return 0;
  const PLC_DEBUG_VARIABLE& row = table.rows[idx];
  if (!is_debuggable(row.type)) return 0;  // no value to trace or force

  if (trace_list_addvar_cursor == trace_list + kTraceListLength) return fail_registration(PLC_REGISTER_TRACE_LIST_FULL);
  *trace_list_addvar_cursor++ = idx;
  if (force == nullptr) return 0;

  if (force_list_addvar_cursor == force_list + kForceListLength) return fail_registration(PLC_REGISTER_FORCE_LIST_FULL);
  const std::size_t width = type_width(row.type);
  ForceEntry entry{idx, nullptr};
  if (!is_bound(row.type)) {
    set_forced(row);
    await_program_phase_end();
    store_value(bytes_of(row.cell), force, width);
  } else {
    if (width > static_cast<std::size_t>(force_buffer + kForceBufferBytes - force_buffer_cursor)) {
      return fail_registration(PLC_REGISTER_FORCE_BUFFER_FULL);
    }
    entry.saved_pointer = binding_before_forces(idx, row);
    std::uint8_t* slot = force_buffer_cursor;
    set_forced(row);
    // From here on no program writes through the cell; one that tested the
    // flag before may still be writing through it, perhaps already into
    // the slot's address. Wait for it, then fill the slot and point there.
    await_program_phase_end();
    store_value(slot, force, width);
    std::atomic_ref<void*>(pointer_of(row)).store(slot, std::memory_order_release);
    force_buffer_cursor += width;
  }
  *force_list_addvar_cursor++ = entry;
  return 0;
}

void ResetDebugVariables(void) {
  trace_list_addvar_cursor = trace_list;
  undo_forces();
  force_list_addvar_cursor = force_list;
  force_buffer_cursor = force_buffer;
}

// The retain save of this cycle only copies the values into an image in
// memory; the store's writer thread puts it on the disk. The copy is made
// while the cycle holds the debug section when it got it, so that no
// host's registration writes a forced value meanwhile.
void __publish_debug(void) {
  bool saving = begin_retain_save();
  if (TryEnterDebugSection() != 0) {
    if (AtomicCompareExchange(&trace_buffer_state, kFree, kTaken) == kFree) {
      const DebugRows table = debug_variables();
      write_back_forces(table);
      collect_trace(table);
      AtomicCompareExchange(&trace_buffer_state, kTaken, kHandedOver);
      InitiateDebugTransfer();
    }
    if (saving) {
      finish_retain_save();
      saving = false;
    }
    LeaveDebugSection();
  }
  if (saving) finish_retain_save();
}

int32_t GetDebugData(uint32_t* tick, uint32_t* size, void** buffer) {
  uint32_t handed_over_tick = 0;
  // A signal whose buffer is no longer handed over (freed unfetched) is
  // passed over: the next hand-over, or the stop's, follows.
  for (;;) {
    const int32_t failed = WaitDebugData(&handed_over_tick);
    if (tick != nullptr) *tick = handed_over_tick;
    if (failed != 0) return 1;
    const std::int32_t state = AtomicCompareExchange(&trace_buffer_state, kHandedOver, kHeld);
    if (state == kHandedOver || state == kStopped) break;
  }
  if (size != nullptr) *size = static_cast<uint32_t>(load(trace_buffer_cursor) - trace_buffer);
  if (buffer != nullptr) *buffer = trace_buffer;
  return 0;
}

// Frees a delivered buffer, or withdraws one handed over and not fetched;
// a buffer the cycle is writing stays the cycle's.
void FreeDebugData(void) {
  if (AtomicCompareExchange(&trace_buffer_state, kHeld, kFree) == kHeld) return;
  AtomicCompareExchange(&trace_buffer_state, kHandedOver, kFree);
}

void __init_debug(void) {
  drop_forces_after_init();
  rewind_positions();
  std::atomic_ref<std::int32_t>(trace_buffer_state).store(kFree, std::memory_order_relaxed);
  start_retain();
}

void __cleanup_debug(void) {
  // Forces end with the run: after a restart no variable may stay forced
  // with no entry through which the host could lift it. The lists are the
  // property of whoever holds the debug section, so the reset takes it like
  // any host would. A host that keeps it past the wait (or a section that
  // cannot be taken) keeps its lists; the next start then drops them.
  // Taken, the section is closed for the rest of the run before it is let
  // go: a client that takes it after this fails (see close_debug_section),
  // so none registers into lists that the next start's __init_debug is
  // emptying.
  const std::uint32_t waited = plat::wait(load(debug_sem), kStopSectionWaitMs);
  if (waited == plat::kWaitObject0) {
    ResetDebugVariables();
    close_debug_section();
    plat::semaphore_release(load(debug_sem));
  } else {
    log_failure("stopPLC could not take the debug section; forces stay until the next start",
                waited == plat::kWaitTimeout ? waited : plat::last_error());
  }
  store(trace_buffer_cursor, trace_buffer);
  // A host waiting in GetDebugData gets size 0. The cycle thread has ended:
  // nobody else changes the state now.
  std::atomic_ref<std::int32_t>(trace_buffer_state).store(kStopped, std::memory_order_release);
  InitiateDebugTransfer();
  stop_retain();  // the final cycle's save is on the disk
}

void __retrieve_debug(void) {}

}  // extern "C"
