// The live view's loop: keys through the table, frames from the snapshot.
#include "host/live_session.h"

#include <algorithm>
#include <chrono>
#include <deque>

#include "host/live_view.h"

namespace host {

// Runs an interactive screen: each round of run reads a key, passes it to act, calls the caller's
// hook and, at most every 200 ms, draws a frame built from a monitor snapshot. act looks keys up
// in a table, unless a prompt is open; then type_prompt takes them until Enter or Escape. Both
// change forces through the shared ForceList and leave the outcome in status_, which the next
// frame shows. bindings_ is built from groups_, so groups_ must be declared before it: members are
// initialised in declaration order.
LiveSession::LiveSession(const PlcBinding& plc, const VariableTable& vars, RunMonitor& monitor,
                         ForceList& forces, std::vector<const Variable*> watched)
    : plc_(plc),
      vars_(vars),
      monitor_(monitor),
      forces_(forces),
      groups_(lamp_groups(vars)),
      value_groups_(value_groups(vars)),
      watched_(std::move(watched)),
      bindings_(key_bindings(groups_)) {
  if (!plc_.has(SymbolGroup::debugger)) {
    status_ = "no debugger in this library: the inputs cannot be forced (" +
              plc_.no_symbol(plc_.missing(SymbolGroup::debugger)) + ")";
  }
}

// Returns true on every path, so no key typed at the prompt ends the session; q is an ordinary
// character here. A negative key changes nothing.
bool LiveSession::type_prompt(int key) {
  if (key < 0) return true;
  if (key == '\n' || key == '\r' || key == LiveView::kKeyEnter) {
    // Copied before the reset, which destroys the string prompt_ holds.
    const std::string line = *prompt_;
    prompt_.reset();
    status_ = force_from_line(line);
  } else if (key == 27) {  // Escape
    prompt_.reset();
    status_.clear();
  } else if (key == LiveView::kKeyBackspace || key == 127 || key == 8) {
    if (!prompt_->empty()) prompt_->pop_back();
  } else if (key >= 0x20 && key < 0x7f && prompt_->size() < 200) {
    *prompt_ += static_cast<char>(key);
  }
  // Only a prompt that is still open redraws itself here; after Enter or Escape prompt_ is empty,
  // and the result or the cleared status stands.
  if (prompt_) status_ = prompt_line();
  return true;
}

std::string LiveSession::prompt_line() const {
  return "force NAME=VALUE (-NAME releases; Enter applies, Esc cancels): " + prompt_.value_or("") + "_";
}

std::string LiveSession::force_from_line(const std::string& line) {
  std::string error;
  // The minus is tested before the equals sign, so "-A=1" looks up a variable named "A=1" to
  // release and forces nothing.
  if (!line.empty() && line[0] == '-') {
    const Variable* v = vars_.find(line.substr(1), &error);
    if (v == nullptr) return error;
    const std::string refused = forces_.release(v);
    return refused.empty() ? v->short_name() + " released" : refused;
  }
  // The first equals sign splits the line, so a value may hold more of them: "S='a=b'" gives the
  // name S and the value 'a=b'. With nothing before the sign there is no name to look up.
  const auto eq = line.find('=');
  if (eq == std::string::npos || eq == 0) return "type NAME=VALUE, or -NAME to release";
  const Variable* v = vars_.find(line.substr(0, eq), &error);
  if (v == nullptr) return error;
  std::vector<uint8_t> bytes;
  if (std::string why; !parse_value(v->type, line.substr(eq + 1), &bytes, &why)) {
    return bad_value_line(*v, line.substr(eq + 1), why);
  }
  const std::string refused = forces_.set(v, bytes);
  if (!refused.empty()) return refused;
  const Force shown{v, bytes};
  return "forcing " + ForceList::describe(shown);
}

bool LiveSession::act(int key) {
  if (prompt_) return type_prompt(key);
  const KeyBinding* binding = find_binding(bindings_, key);
  if (binding == nullptr) return true;
  switch (binding->action) {
    case LiveAction::quit:
      return false;
    case LiveAction::prompt_force:
      prompt_ = std::string();
      status_ = prompt_line();
      return true;
    case LiveAction::release_all: {
      const std::string refused = forces_.release_all();
      status_ = refused.empty() ? "all forces released (the variables keep their last values)" : refused;
      return true;
    }
    case LiveAction::toggle_secrets: {
      const bool any = std::any_of(reaches_.begin(), reaches_.end(),
                                   [](const ServiceReach& r) { return !r.with_secret.empty(); });
      // Without a secret the flag is cleared rather than flipped, so pressing # then does not
      // arrange for a later one to be shown.
      secrets_shown_ = any && !secrets_shown_;
      status_ = !any ? "no service has a secret to show" : secrets_shown_ ? "web token shown (# hides it)" : "web token hidden";
      return true;
    }
    case LiveAction::toggle_force: {
      const Variable* v = binding->variable;
      const Snapshot now = monitor_.snapshot();
      // The new force is the opposite of the last sampled value, not of the last force: a sampled
      // 1 forces 0. A sampled 0, an empty entry or an index beyond the sample forces 1.
      const bool lit = v->index < now.sample.values.size() && now.sample.values[v->index].value_or(0) != 0;
      std::vector<uint8_t> bytes;
      if (!parse_value(v->type, lit ? "0" : "1", &bytes)) {
        status_ = v->short_name() + " is a " + v->type + ": only BOOL lamps toggle";
        return true;
      }
      const std::string refused = forces_.set(v, bytes);
      status_ = refused.empty() ? v->short_name() + " forced " + value_text(v->type, lit ? 0 : 1) : refused;
      return true;
    }
  }
  return true;
}

std::vector<std::string> LiveSession::service_lines() const {
  std::vector<std::string> lines;
  for (const ServiceReach& r : reaches_) {
    std::string line = r.what + ": ";
    if (r.with_secret.empty()) {
      line += r.address;
    } else if (secrets_shown_) {
      line += r.with_secret + "   (# hides the token)";
    } else {
      line += r.address + "   (# shows the URL with its token)";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

LiveFrame LiveSession::frame(uint32_t tick, double cycles_per_second) const {
  // One snapshot serves the whole frame, so its lamps, values, log and statistics come from the
  // same copy. The forced marks are read from forces_ as each lamp is built.
  const Snapshot now = monitor_.snapshot();
  LiveFrame f;
  f.title = plc_.path();
  f.tick = tick;
  f.cycles_per_second = cycles_per_second;
  f.keys = keys_line(groups_);
  if (std::any_of(reaches_.begin(), reaches_.end(), [](const ServiceReach& r) { return !r.with_secret.empty(); })) {
    f.keys += "   # web token";
  }
  auto lamp = [&](const Variable* v, std::string name) {
    Lamp l;
    l.name = std::move(name);
    const RawValue value = v->index < now.sample.values.size() ? now.sample.values[v->index] : std::nullopt;
    // -1 marks a variable with no sampled value; any nonzero value, whatever its size, becomes 1.
    l.value = value ? (*value != 0 ? 1 : 0) : -1;
    l.forced = forces_.is_forced(v);
    return l;
  };
  for (const LampGroup& g : groups_) {
    LampPanel panel{g.heading, {}};
    for (const Variable* v : g.lamps) panel.lamps.push_back(lamp(v, v->leaf_name()));
    f.panels.push_back(std::move(panel));
  }
  // The other types' values beside the lamps.
  auto valued = [&](const Variable* v, std::string name) {
    Lamp l = lamp(v, std::move(name));
    // The lamp has kept only whether the value is nonzero, so other types also get the value as
    // text. The watched list can mix both kinds.
    if (v->type != "BOOL") {
      const RawValue value = v->index < now.sample.values.size() ? now.sample.values[v->index] : std::nullopt;
      l.text = value_text(v->type, value);
    }
    return l;
  };
  for (const LampGroup& g : value_groups_) {
    LampPanel panel{g.heading, {}};
    for (const Variable* v : g.lamps) panel.lamps.push_back(valued(v, v->leaf_name()));
    f.panels.push_back(std::move(panel));
  }
  if (!watched_.empty()) {
    LampPanel panel{"traced", {}};
    for (const Variable* v : watched_) panel.lamps.push_back(valued(v, v->short_name()));
    f.panels.push_back(std::move(panel));
  }
  const std::size_t shown = std::min<std::size_t>(now.log.size(), 50);
  // Takes the newest 50 entries, oldest first: with 120 in the log it runs from 70 to 119, and a
  // log of 50 or fewer starts at 0.
  for (std::size_t i = now.log.size() - shown; i < now.log.size(); ++i) {
    f.log_lines.push_back(log_line(now.log[i]));
  }
  if (now.cycle_stats) f.statistics = CycleStats::lines_of(*now.cycle_stats);
  f.services = service_lines();
  f.status = status_;
  return f;
}

bool LiveSession::run(const std::function<bool()>& keep_running,
                      const std::function<void()>& each_round, std::string* error) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  LiveView view;
  if (!view.open(error)) return false;
  std::deque<std::pair<Clock::time_point, uint32_t>> rate_window;
  auto last_draw = Clock::time_point{};
  while (keep_running()) {
    // The key is handled before the hook and the drawing, so its effect can show in the same
    // round; quitting skips both.
    if (!act(view.read_key(50))) break;
    each_round();
    const auto now = Clock::now();
    if (now - last_draw < 200ms) continue;
    last_draw = now;
    const uint32_t tick = plc_.current_tick();
    // The window spans about two seconds but keeps its last two samples however far apart they
    // are, so slow rounds still give a rate.
    rate_window.emplace_back(now, tick);
    while (rate_window.size() > 2 && now - rate_window.front().first > 2s) rate_window.pop_front();
    const double span = std::chrono::duration<double>(now - rate_window.front().first).count();
    // 400 ticks over 2 s show as 200 cycles per second. The first draw has a single sample, so the
    // span is 0 and the rate is given as 0 instead of dividing. The unsigned subtraction stays
    // right when the tick wraps: from 4294967290 to 10 is 16.
    view.draw(frame(tick, span > 0 ? (tick - rate_window.front().second) / span : 0));
  }
  view.close();
  return true;
}

}  // namespace host
