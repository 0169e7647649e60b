// Changing the registered forces, with their notes in the library's log.
#include "host/force_list.h"

#include <algorithm>

namespace host {

std::string ForceList::describe(const Force& f) {
  const IecType* t = iec_type(f.variable->type);
  IecValue value;
  if (t == nullptr || iec_decode(*t, f.bytes.data(), f.bytes.size(), &value) == 0) {
    return f.variable->name + " = ?";
  }
  return f.variable->name + " = " + value_text(f.variable->type, value);
}

std::string ForceList::register_all() {
  if (debug_ == nullptr) return {};
  const std::string refused = debug_->apply(forces_, traces_, required_);
  if (refused.empty()) {
    for (const Force& f : forces_) plc_.log("plcctl: forcing " + describe(f));
  }
  return refused;
}

std::string ForceList::change(std::vector<Force> next, const std::string& note) {
  if (debug_ == nullptr) return "cannot force: " + plc_.no_symbol(plc_.missing(SymbolGroup::debugger));
  std::string refused = debug_->apply(next, traces_, required_);
  if (!refused.empty()) {
    // The debugger dropped every registration: put the last set back.
    debug_->apply(forces_, traces_, required_);
    return refused;
  }
  forces_ = std::move(next);
  plc_.log(note);
  return {};
}

std::string ForceList::set(const Variable* v, std::vector<uint8_t> bytes, const std::string& who) {
  std::vector<Force> next;
  for (const Force& f : forces_) {
    // Dropping an earlier force keeps one entry per variable. The new one goes last, so forcing
    // again moves the variable to the end of the registration order.
    if (f.variable != v) next.push_back(f);
  }
  next.push_back(Force{v, std::move(bytes)});
  // The note must be built before next is moved away below; bytes already lives in its last entry.
  const std::string note = who + ": forcing " + describe(next.back());
  return change(std::move(next), note);
}

std::string ForceList::release(const Variable* v, const std::string& who) {
  std::vector<Force> next;
  for (const Force& f : forces_) {
    if (f.variable != v) next.push_back(f);
  }
  return change(std::move(next), who + ": released " + v->name);
}

std::string ForceList::release_all(const std::string& who) {
  return change({}, who + ": all forces released");
}

std::string ForceList::apply(const std::vector<Change>& changes, const std::string& who) {
  if (debug_ == nullptr) return "cannot force: " + plc_.no_symbol(plc_.missing(SymbolGroup::debugger));
  std::vector<Force> next = forces_;
  std::vector<Force> added;   // forces that can go on top of the registration
  std::vector<Force> values;  // values written once
  std::vector<std::string> notes;
  bool rebuild = false;
  auto drop = [](std::vector<Force>& list, const Variable* v) {
    const auto before = list.size();
    std::erase_if(list, [&](const Force& f) { return f.variable == v; });
    return list.size() != before;
  };
  for (const Change& c : changes) {
    switch (c.kind) {
      case Change::Kind::force:
        // Forcing again what this batch forced: the later value wins.
        drop(added, c.variable);
        drop(next, c.variable);
        next.push_back(Force{c.variable, c.bytes});
        added.push_back(next.back());
        notes.push_back(who + ": forcing " + describe(next.back()));
        break;
      case Change::Kind::release:
        if (drop(next, c.variable)) rebuild = true;
        drop(added, c.variable);
        notes.push_back(who + ": released " + c.variable->name);
        break;
      case Change::Kind::release_all:
        rebuild = rebuild || !next.empty();
        next.clear();
        added.clear();
        notes.push_back(who + ": all forces released");
        break;
      case Change::Kind::value: {
        const Force written{c.variable, c.bytes};
        const auto forced = std::find_if(next.begin(), next.end(),
                                         [&](const Force& f) { return f.variable == c.variable; });
        if (forced != next.end()) {
          notes.push_back(who + ": writing " + describe(written) + " leaves the force " +
                          describe(*forced) + " in place");
          break;
        }
        drop(values, c.variable);
        values.push_back(written);
        rebuild = true;
        notes.push_back(who + ": writing " + describe(written));
        break;
      }
    }
  }
  // What the debugger's lists can hold, checked before anything is asked:
  // a refusal half-way would leave the values forced so far in their cells.
  // The traces beyond the required ones take only the room that is left.
  const std::size_t required = std::min(required_, traces_.size());
  if (next.size() > PLC_FORCE_LIST_LENGTH || next.size() + 1 + required > PLC_TRACE_LIST_LENGTH ||
      values.size() > PLC_FORCE_LIST_LENGTH || values.size() > PLC_TRACE_LIST_LENGTH) {
    return "the library cannot hold that many forces (" + std::to_string(PLC_FORCE_LIST_LENGTH) +
           " at once, and " + std::to_string(PLC_TRACE_LIST_LENGTH) + " traced variables with them)";
  }
  // Added on top, each force takes a slot of the buffer too: one cycle's
  // trace must still hold them whole, or the registration is rebuilt (and
  // the optional traces make room).
  const bool fits = debug_->force_entries() + added.size() <= PLC_FORCE_LIST_LENGTH &&
                    debug_->trace_entries() + added.size() <= PLC_TRACE_LIST_LENGTH &&
                    debug_->registered_bytes() + DebugClient::force_bytes(added) <= DebugClient::kTraceBytes;
  std::string refused;
  if (!rebuild && fits) {
    if (!added.empty()) refused = debug_->add_forces(added);
  } else {
    refused = debug_->apply(next, traces_, required_, values);
  }
  if (!refused.empty()) {
    debug_->apply(forces_, traces_, required_);  // the debugger dropped every registration: put the last set back
    return refused;
  }
  forces_ = std::move(next);
  for (const std::string& n : notes) plc_.log(n);
  return {};
}

uint32_t ForceList::registered_tick() const { return debug_ != nullptr ? debug_->registered_at() : 0; }

bool ForceList::is_forced(const Variable* v) const {
  return std::any_of(forces_.begin(), forces_.end(), [&](const Force& f) { return f.variable == v; });
}

std::vector<uint32_t> ForceList::forced_indexes() const {
  std::vector<uint32_t> out;
  for (const Force& f : forces_) out.push_back(f.variable->index);
  return out;
}

}  // namespace host
