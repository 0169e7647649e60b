// The live view's loop on the run loop's thread: reads a key, looks its
// action up in the key table, does it, and redraws the frame from the
// newest snapshot every 200 ms.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/cycle_stats.h"
#include "host/force_list.h"
#include "host/live_layout.h"
#include "host/live_view.h"
#include "host/run_monitor.h"
#include "host/service.h"

namespace host {

class LiveSession {
 public:
  // `watched`: the variables asked for with --trace, shown in a panel of their own.
  LiveSession(const PlcBinding& plc, const VariableTable& vars, RunMonitor& monitor,
              ForceList& forces, std::vector<const Variable*> watched);

  // Runs until q is pressed or `keep_running` turns false; `each_round`
  // runs between keys (the log, the services' requests). False with
  // *error when the screen cannot be driven.
  bool run(const std::function<bool()>& keep_running, const std::function<void()>& each_round,
           std::string* error);
  // The running services, shown under the statistics; their secrets (the
  // web token) only after # is pressed, until it is pressed again.
  void show_services(std::vector<ServiceReach> reaches) { reaches_ = std::move(reaches); }
  // The lines the view shows for them.
  std::vector<std::string> service_lines() const;

 private:
  // Does what the key is bound to; false for quit. While the force prompt
  // is open, keys edit its line instead.
  bool act(int key);
  bool type_prompt(int key);
  std::string prompt_line() const;
  // Applies "NAME=VALUE" or "-NAME"; what happened, for the status line.
  std::string force_from_line(const std::string& line);
  LiveFrame frame(uint32_t tick, double cycles_per_second) const;

  const PlcBinding& plc_;
  const VariableTable& vars_;
  RunMonitor& monitor_;
  ForceList& forces_;
  std::vector<LampGroup> groups_;
  std::vector<LampGroup> value_groups_;  // the other types, shown as values
  std::vector<const Variable*> watched_;
  std::vector<KeyBinding> bindings_;
  std::string status_;
  std::optional<std::string> prompt_;  // the force prompt's line while it is open
  std::vector<ServiceReach> reaches_;
  bool secrets_shown_ = false;
};

}  // namespace host
