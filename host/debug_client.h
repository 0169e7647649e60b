// The client of the library's debugger: registers forces and traces and
// fetches the traced buffers. A buffer holds the registered variables in
// registration order, each in its IEC type's width: first the forced
// variables (the debugger traces each forced variable too), then one
// probe, then the traced variables.
//
// Threads: apply() runs on the run loop, next() on the sampler's thread;
// the layout they share is guarded by one mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host/plc_binding.h"
#include "host/trace_output.h"
#include "host/variables_file.h"

namespace host {

struct Force {
  const Variable* variable;
  std::vector<uint8_t> bytes;  // the value as the debugger takes it
};

// The debugger's refusal of a registration (RegisterDebugVariable's result) in words.
const char* refusal_text(int32_t code);

// One registered variable's place in a buffer.
struct BufferSlot {
  uint32_t index;       // debug index
  const IecType* type;  // how its bytes read: the width, or a STRING's length + 1
};

// Reads one buffer laid out as `layout` into `sample` (one value per debug
// index of a table of `variable_count` rows). False when the buffer's size
// is not the layout's: then *more tells whether it is larger (a STRING's
// length byte above 126 counts as too few bytes).
bool decode_buffer(const std::vector<BufferSlot>& layout, const uint8_t* bytes, uint32_t size,
                   std::size_t variable_count, Sample* sample, bool* more);

class DebugClient {
 public:
  DebugClient(const PlcBinding& plc, const VariableTable& vars) : plc_(plc), vars_(vars) {}

  // Replaces every registration: the forces, then the first `required`
  // traces, then as many of the others as one cycle's trace holds (see
  // untraced()). Empty on success, else what was refused (the debugger then
  // holds no registration at all, unless the forces and required traces
  // were refused for their size before any change). `values` are written
  // first, in the same hold of the debug section: each is forced (which
  // stores the value into its cell) and then released with the reset, so a
  // value cell keeps the value, unforced, until the program writes it.
  std::string apply(const std::vector<Force>& forces, const std::vector<const Variable*>& traces,
                    std::size_t required = SIZE_MAX, const std::vector<Force>& values = {});
  // How many traces the last apply() left out for want of room.
  std::size_t untraced() const;
  // Adds forces to what is registered, without a reset: the debugger
  // appends each to its force and trace lists, so the buffer grows by one
  // slot per force, after the others. On a refusal the debugger dropped
  // every registration: apply() the whole set again.
  std::string add_forces(const std::vector<Force>& forces);
  // Entries on the debugger's lists now (a force takes one on each).
  std::size_t force_entries() const;
  std::size_t trace_entries() const;
  // Bytes the registered variables take in a buffer at most.
  std::size_t registered_bytes() const;
  // The tick read when the last registration was made: a buffer of a later
  // tick comes from a cycle that began after it.
  uint32_t registered_at() const;

  // Trace-buffer bytes the debugger fills at most per cycle, and what one
  // registration may trace: a cycle's values must fit whole (a STRING at its
  // longest), or the debugger leaves the last ones out.
  static constexpr std::size_t kTraceBytes = 4095;
  static constexpr std::size_t kTraceEntries = PLC_TRACE_LIST_LENGTH;
  // Bytes the forces, the probe and `traces` take in a buffer at most.
  std::size_t trace_bytes(const std::vector<Force>& forces, const std::vector<const Variable*>& traces) const;
  // Bytes `forces` add to a buffer at most.
  static std::size_t force_bytes(const std::vector<Force>& forces);

  // Blocks for the next buffer; false when the debugger has no more (the
  // PLC stopped). A buffer filled before the last registration is skipped
  // (*fresh false); a buffer of another size than registered sets *mismatch.
  bool next(Sample* sample, bool* fresh, std::string* mismatch);

 private:
  const PlcBinding& plc_;
  const VariableTable& vars_;
  mutable std::mutex layout_mutex_;
  std::vector<BufferSlot> layout_;  // the buffer's variables, in order
  std::size_t untraced_ = 0;       // guarded by layout_mutex_
  std::size_t force_entries_ = 0;  // forces registered since the last reset
  uint32_t registered_at_ = 0;     // buffers of this tick and older have the old layout
};

}  // namespace host
