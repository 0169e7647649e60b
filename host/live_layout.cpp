// Lamp groups from the variables file, and the live view's key table.
#include "host/live_layout.h"

#include <map>

#include <algorithm>
#include <cctype>
#include <iterator>

namespace host {
namespace {

// Keys that toggle a lamp's force, in lamp order; q and x have jobs of their own.
constexpr char kToggleKeys[] = "0123456789abcdefghijklmnoprstuvwyz";
// The array's size includes the closing null, which is no key: 10 digits and 24 letters give 34.
constexpr std::size_t kToggleCount = sizeof kToggleKeys - 1;

// Cuts the trailing digits only: BIT15 gives BIT, IN2A stays whole, and a name of digits alone
// gives an empty stem.
std::string stem_of(const std::string& leaf) {
  std::size_t end = leaf.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(leaf[end - 1]))) --end;
  return leaf.substr(0, end);
}

// "0-9 a-g" for the first n toggle keys.
std::string key_span(std::size_t n) {
  auto span = [](std::size_t from, std::size_t to) {  // keys [from, to)
    std::string s(1, kToggleKeys[from]);
    if (to - from > 1) s += std::string("-") + kToggleKeys[to - 1];
    return s;
  };
  // n must be at least 1. With 17 keys the result is "0-9 a-g"; with 27 it is "0-9 a-p r", a range
  // of one key being written without a dash.
  if (n <= 10) return span(0, n);
  std::string text = span(0, 10);
  // The letters run without a break up to p, then again from r to w, then y-z.
  const std::size_t breaks[] = {10, 26, 32, kToggleCount};
  for (std::size_t i = 0; i + 1 < std::size(breaks) && n > breaks[i]; ++i) {
    text += " " + span(breaks[i], std::min(n, breaks[i + 1]));
  }
  return text;
}

}  // namespace

namespace {

// The value cells `wanted` takes, grouped by owner and stem: the programs'
// groups first, then the globals', each in file order.
template <typename Wanted>
std::vector<LampGroup> groups_of(const VariableTable& vars, Wanted wanted) {
  struct Building {
    std::string owner, stem;
    bool global;
    std::vector<const Variable*> lamps;
  };
  std::vector<Building> found;
  std::map<std::pair<std::string, std::string>, std::size_t> where;  // (owner, stem) -> found[i]
  for (const Variable& v : vars.rows()) {
    if (v.kind != "value" || value_width(v.type) == 0 || !wanted(v)) continue;
    std::pair<std::string, std::string> key{v.owner(), stem_of(v.leaf_name())};
    auto [at, added] = where.emplace(key, found.size());
    if (added) found.push_back(Building{key.first, key.second, v.is_global(), {}});
    found[at->second].lamps.push_back(&v);
  }
  std::vector<LampGroup> groups;
  for (bool globals : {false, true}) {
    for (const Building& b : found) {
      if (b.global != globals) continue;
      LampGroup g;
      g.heading = b.owner + "." + b.lamps.front()->leaf_name();
      if (b.lamps.size() > 1) g.heading += ".." + b.lamps.back()->leaf_name();
      g.lamps = b.lamps;
      groups.push_back(std::move(g));
    }
  }
  return groups;
}

}  // namespace

std::vector<LampGroup> lamp_groups(const VariableTable& vars) {
  return groups_of(vars, [](const Variable& v) { return v.type == "BOOL"; });
}

std::vector<LampGroup> value_groups(const VariableTable& vars) {
  return groups_of(vars, [](const Variable& v) { return v.type != "BOOL"; });
}

std::vector<KeyBinding> key_bindings(const std::vector<LampGroup>& groups) {
  std::vector<KeyBinding> table = {
      {'q', LiveAction::quit, nullptr},
      {'Q', LiveAction::quit, nullptr},
      {'x', LiveAction::release_all, nullptr},
      {'X', LiveAction::release_all, nullptr},
      {'=', LiveAction::prompt_force, nullptr},
      {'#', LiveAction::toggle_secrets, nullptr},
  };
  if (groups.empty()) return table;
  const std::vector<const Variable*>& lamps = groups.front().lamps;
  for (std::size_t i = 0; i < lamps.size() && i < kToggleCount; ++i) {
    const char key = kToggleKeys[i];
    table.push_back({key, LiveAction::toggle_force, lamps[i]});
    if (std::isalpha(static_cast<unsigned char>(key))) {
      table.push_back({std::toupper(static_cast<unsigned char>(key)), LiveAction::toggle_force, lamps[i]});
    }
  }
  return table;
}

const KeyBinding* find_binding(const std::vector<KeyBinding>& bindings, int key) {
  for (const KeyBinding& b : bindings) {
    if (b.key == key) return &b;
  }
  return nullptr;
}

std::string keys_line(const std::vector<LampGroup>& groups) {
  std::string line = "keys: ";
  if (!groups.empty()) {
    const auto& lamps = groups.front().lamps;
    const std::size_t n = std::min(lamps.size(), kToggleCount);
    line += key_span(n) + " toggle " + lamps.front()->leaf_name();
    if (n > 1) line += ".." + lamps[n - 1]->leaf_name();
    line += "   ";
  }
  return line + "= force a value   x release all forces   q quit";
}

}  // namespace host
