// What the live view shows and what its keys do, worked out from the
// variables file alone, so another application's variables show up
// without a change here.
//
//   groups   the BOOL value cells as lamps (and the value cells of the
//            other types as values), grouped by owner (the name
//            without its last part) and stem (the last part without its
//            number): RES.INSTANCE.STEM0..STEM16, CONFIG.STEM0..STEM15, ...
//            The programs' groups come first, then the globals', each in
//            file order. Bound cells are left out: each shows a variable
//            that has a row of its own.
//   keys     a table: 0-9 then a-z (but q and x) toggle the forces of the
//            first group's lamps in order, in either case; x releases every
//            force; = opens a prompt that forces
//            any variable (NAME=VALUE, -NAME releases it); # shows or hides
//            the services' secrets (the web token); q quits.
#pragma once

#include <string>
#include <vector>

#include "host/variables_file.h"

namespace host {

struct LampGroup {
  std::string heading;                 // "RES.INSTANCE.STEM0..STEM16"
  std::vector<const Variable*> lamps;
};

// The BOOL value cells, as lamps.
std::vector<LampGroup> lamp_groups(const VariableTable& vars);
// The value cells of every other type, grouped the same way: the views show
// them as values beside the lamps.
std::vector<LampGroup> value_groups(const VariableTable& vars);

enum class LiveAction { quit, release_all, toggle_force, prompt_force, toggle_secrets };

struct KeyBinding {
  int key;
  LiveAction action;
  const Variable* variable;  // toggle_force: whose force
};

// The key table for these groups (the first group's lamps get the toggles).
std::vector<KeyBinding> key_bindings(const std::vector<LampGroup>& groups);
// The action bound to `key`, or null.
const KeyBinding* find_binding(const std::vector<KeyBinding>& bindings, int key);
// One line for the screen: "keys: 0-9 a-g toggle STEM0..STEM16   = force a value   x release all forces   q quit".
std::string keys_line(const std::vector<LampGroup>& groups);

}  // namespace host
