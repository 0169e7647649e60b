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
    if (f.variable != v) next.push_back(f);
  }
  next.push_back(Force{v, std::move(bytes)});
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

bool ForceList::is_forced(const Variable* v) const {
  return std::any_of(forces_.begin(), forces_.end(), [&](const Force& f) { return f.variable == v; });
}

std::vector<uint32_t> ForceList::forced_indexes() const {
  std::vector<uint32_t> out;
  for (const Force& f : forces_) out.push_back(f.variable->index);
  return out;
}

}  // namespace host
