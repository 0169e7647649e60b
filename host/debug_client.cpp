// Registration and buffer decoding for the debugger client.
#include "host/debug_client.h"

#include <algorithm>

namespace host {

// Meant for results other than PLC_REGISTER_OK, which has no case here and would read as an
// unknown result.
const char* refusal_text(int32_t code) {
  switch (code) {
    case PLC_REGISTER_TRACE_LIST_FULL: return "the trace list is full (1024 entries, forced variables included)";
    case PLC_REGISTER_FORCE_LIST_FULL: return "the force list is full (256 forces)";
    case PLC_REGISTER_FORCE_BUFFER_FULL: return "the force buffer is full";
    default: return "it gave an unknown result";
  }
}

bool decode_buffer(const std::vector<BufferSlot>& layout, const uint8_t* bytes, uint32_t size,
                   std::size_t variable_count, Sample* sample, bool* more) {
  // Every row starts without a value, so variables outside the layout stay nullopt and nothing is
  // left over from an earlier buffer.
  sample->values.assign(variable_count, std::nullopt);
  std::size_t at = 0;
  for (const BufferSlot& slot : layout) {
    IecValue value;
    // The slots carry no offsets: each one starts where the previous one ended, so a STRING's
    // actual length shifts all that follow. This is why the layout must be in registration order.
    const std::size_t used = iec_decode(*slot.type, bytes + at, size - at, &value);
    if (used == 0) {
      *more = false;
      return false;
    }
    at += used;
    // A variable that is both forced and traced has two slots; the later one's value stays.
    if (slot.index < variable_count) sample->values[slot.index] = std::move(value);
  }
  if (at != size) {
    *more = true;
    return false;
  }
  return true;
}

// An upper bound, with each STRING at its longest. A variable that is forced and also traced
// counts twice, as it takes two slots, and a type that iec_type() does not know adds nothing.
std::size_t DebugClient::trace_bytes(const std::vector<Force>& forces,
                                     const std::vector<const Variable*>& traces) const {
  std::size_t bytes = 0;
  auto add = [&](const Variable* v) {
    if (const IecType* t = iec_type(v->type)) bytes += iec_trace_width_max(*t);
  };
  for (const Force& f : forces) add(f.variable);
  if (!vars_.rows().empty()) add(&vars_.rows().back());
  for (const Variable* v : traces) add(v);
  return bytes;
}

std::size_t DebugClient::force_bytes(const std::vector<Force>& forces) {
  std::size_t bytes = 0;
  for (const Force& f : forces) {
    if (const IecType* t = iec_type(f.variable->type)) bytes += iec_trace_width_max(*t);
  }
  return bytes;
}

std::size_t DebugClient::registered_bytes() const {
  std::lock_guard<std::mutex> lock(layout_mutex_);
  std::size_t bytes = 0;
  for (const BufferSlot& slot : layout_) {
    if (slot.type != nullptr) bytes += iec_trace_width_max(*slot.type);
  }
  return bytes;
}

std::size_t DebugClient::untraced() const {
  std::lock_guard<std::mutex> lock(layout_mutex_);
  return untraced_;
}

std::string DebugClient::apply(const std::vector<Force>& forces, const std::vector<const Variable*>& all_traces,
                               std::size_t required, const std::vector<Force>& values) {
  std::lock_guard<std::mutex> lock(layout_mutex_);
  // The default SIZE_MAX becomes the full count here, which makes every trace required and leaves
  // the optional loop below nothing to do.
  required = std::min(required, all_traces.size());
  const std::vector<const Variable*> must(all_traces.begin(), all_traces.begin() + static_cast<std::ptrdiff_t>(required));
  std::size_t bytes = trace_bytes(forces, must);
  // Checked before anything is touched, so on this return the previous registrations, layout_ and
  // untraced_ still hold.
  if (bytes > kTraceBytes) {
    return "the traced and forced variables take up to " + std::to_string(bytes) +
           " bytes a cycle, more than the library's debugger traces (" + std::to_string(kTraceBytes) + ")";
  }
  // The optional traces that fit, in order; the others wait for room.
  std::vector<const Variable*> traces = must;
  std::size_t entries = forces.size() + 1 + must.size();
  untraced_ = 0;
  // A trace that does not fit is skipped without ending the loop, so a narrower one after it may
  // still go in: with 4000 bytes taken, a 127-byte entry would make 4127 and is left out, while a
  // following 4-byte one brings the total to 4004.
  for (std::size_t i = required; i < all_traces.size(); ++i) {
    const IecType* t = iec_type(all_traces[i]->type);
    const std::size_t width = t != nullptr ? iec_trace_width_max(*t) : 0;
    if (t == nullptr || entries + 1 > kTraceEntries || bytes + width > kTraceBytes) {
      ++untraced_;
      continue;
    }
    traces.push_back(all_traces[i]);
    bytes += width;
    ++entries;
  }
  // The debug section is held from here to resumeDebug(), which each return below must call first.
  // The reset and layout_.clear() belong together, since layout_ has to mirror the debugger's
  // trace list.
  plc_.suspendDebug(0);
  plc_.ResetDebugVariables();
  layout_.clear();
  force_entries_ = 0;
  std::string refused;
  // Written, then released by the reset that follows: no cycle runs in
  // between, since this thread holds the debug section.
  for (const Force& v : values) {
    const int32_t result = plc_.RegisterDebugVariable(static_cast<int32_t>(v.variable->index),
                                                      const_cast<uint8_t*>(v.bytes.data()));
    if (result != PLC_REGISTER_OK && refused.empty()) {
      refused = "the library refused to write " + v.variable->name + ": " + refusal_text(result);
    }
  }
  if (!values.empty()) plc_.ResetDebugVariables();
  // layout_ is empty at this point, so next() skips the buffers until a later apply() succeeds.
  if (!refused.empty()) {
    registered_at_ = plc_.current_tick();
    plc_.resumeDebug();
    return refused;
  }
  // The slot is appended only after the library accepted the variable, which keeps layout_ in
  // registration order for decode_buffer(). The first refusal stops the loops below through ok.
  auto add = [&](const Variable* v, void* force) {
    const int32_t result = plc_.RegisterDebugVariable(static_cast<int32_t>(v->index), force);
    if (result != PLC_REGISTER_OK) {
      refused = std::string("the library refused to ") + (force ? "force " : "trace ") + v->name +
                ": " + refusal_text(result);
      layout_.clear();  // the debugger dropped every registration
      return false;
    }
    layout_.push_back(BufferSlot{v->index, iec_type(v->type)});
    if (force != nullptr) ++force_entries_;
    return true;
  };
  bool ok = true;
  for (const Force& f : forces) {
    if (!(ok = add(f.variable, const_cast<uint8_t*>(f.bytes.data())))) break;
  }
  // The probe: the file's last index is traced and the one past it is
  // ignored, so the buffer's size shows whether the counts agree.
  const uint32_t count = static_cast<uint32_t>(vars_.rows().size());
  if (ok) ok = add(vars_.at(count - 1), nullptr);
  // The result is ignored and no slot is added: if the library did know this index, its bytes
  // would be in the buffer without a place in layout_, and the sizes would disagree.
  if (ok) plc_.RegisterDebugVariable(static_cast<int32_t>(count), nullptr);
  for (const Variable* v : traces) {
    if (!ok) break;
    ok = add(v, nullptr);
  }
  // Read while the debug section is still held, so no cycle with the new layout can carry this
  // tick or an older one.
  registered_at_ = plc_.current_tick();
  plc_.resumeDebug();
  return refused;
}

// Nothing is measured against the trace limits here; force_bytes() and registered_bytes() let a
// caller do so beforehand. The new slots go to the end of layout_, matching the debugger's append.
std::string DebugClient::add_forces(const std::vector<Force>& forces) {
  std::lock_guard<std::mutex> lock(layout_mutex_);
  plc_.suspendDebug(0);
  std::string refused;
  for (const Force& f : forces) {
    const int32_t result = plc_.RegisterDebugVariable(static_cast<int32_t>(f.variable->index),
                                                      const_cast<uint8_t*>(f.bytes.data()));
    if (result != PLC_REGISTER_OK) {
      refused = "the library refused to force " + f.variable->name + ": " + refusal_text(result);
      layout_.clear();  // the debugger dropped every registration
      force_entries_ = 0;
      break;
    }
    layout_.push_back(BufferSlot{f.variable->index, iec_type(f.variable->type)});
    ++force_entries_;
  }
  registered_at_ = plc_.current_tick();
  plc_.resumeDebug();
  return refused;
}

std::size_t DebugClient::force_entries() const {
  std::lock_guard<std::mutex> lock(layout_mutex_);
  return force_entries_;
}

// Counts forces and the probe as well as traces: 2 forces and 3 traces make 6 entries.
std::size_t DebugClient::trace_entries() const {
  std::lock_guard<std::mutex> lock(layout_mutex_);
  return layout_.size();  // the index past the probe is ignored, not listed
}

uint32_t DebugClient::registered_at() const {
  std::lock_guard<std::mutex> lock(layout_mutex_);
  return registered_at_;
}

bool DebugClient::next(Sample* sample, bool* fresh, std::string* mismatch) {
  uint32_t tick = 0, size = 0;
  void* buffer = nullptr;
  // The wait happens before layout_mutex_ is taken, so apply() is not held up while no buffer is
  // ready.
  if (plc_.GetDebugData(&tick, &size, &buffer) != 0) return false;
  *fresh = false;
  {
    std::lock_guard<std::mutex> lock(layout_mutex_);
    // The signed difference orders ticks across the wrap: tick 1 against 0xFFFFFFFF gives 2 and
    // counts as later. An equal tick gives 0 and is skipped, as that buffer may have the old
    // layout.
    if (static_cast<int32_t>(tick - registered_at_) > 0 && !layout_.empty()) {
      bool more = false;
      if (decode_buffer(layout_, static_cast<const uint8_t*>(buffer), size, vars_.rows().size(),
                        sample, &more)) {
        // Set only after a full decode. On a mismatch the sample may be partly filled, so it is
        // usable only when *fresh is true.
        sample->tick = tick;
        *fresh = true;
      } else {
        *mismatch = "the library's debugger knows " + std::string(more ? "more" : "fewer") +
                    " variables than the " + std::to_string(vars_.rows().size()) +
                    " the file lists";
      }
    }
  }
  // Released only after decoding, which reads the library's buffer directly. Skipped and
  // mismatched buffers come through here too, and also return true.
  plc_.FreeDebugData();
  return true;
}

}  // namespace host
