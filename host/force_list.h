// What plcctl has registered with the debugger: the forces and the traced
// variables, changed only on the run loop's thread (the command line's
// forces, the live view's keys, the services' requests). Each accepted
// change is noted in the library's log ("plcctl: forcing X = TRUE"), where
// every reader of the log sees who forced what; a change the debugger
// refuses is undone, so the last accepted set stays registered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/debug_client.h"

namespace host {

class ForceList {
 public:
  // `debug` null: a library without debugger, where nothing is registered.
  // The first `required` traces must all be traced; the others as many as fit.
  ForceList(const PlcBinding& plc, DebugClient* debug, std::vector<Force> forces,
            std::vector<const Variable*> traces, std::size_t required = SIZE_MAX)
      : plc_(plc), debug_(debug), forces_(std::move(forces)), traces_(std::move(traces)), required_(required) {}

  // Registers the initial set; empty on success, else what was refused.
  std::string register_all();
  // Forces one variable (replacing its force), releases one, or releases
  // all; empty on success, else the refusal, the previous set restored.
  // `who` names the asker in the log note.
  std::string set(const Variable* v, std::vector<uint8_t> bytes, const std::string& who = "plcctl");
  std::string release(const Variable* v, const std::string& who = "plcctl");
  std::string release_all(const std::string& who = "plcctl");

  // One change of a batch.
  struct Change {
    enum class Kind { force, release, release_all, value };
    Kind kind = Kind::force;
    const Variable* variable = nullptr;  // null for release_all
    std::vector<uint8_t> bytes;          // force, value
  };
  // Applies every change of `changes` in order, all or nothing: empty on
  // success, else the refusal, and the set registered before stays. Forces
  // alone are added to the registration (the debugger keeps the others
  // and their place in the buffer); a release or a value write rebuilds it,
  // as does an addition the debugger's lists have no room for. A value
  // write to a forced variable leaves the force (its value holds), and says
  // so in the log. Each applied change gets its own note.
  std::string apply(const std::vector<Change>& changes, const std::string& who);
  // The tick of the last registration (DebugClient::registered_at); 0
  // without a debugger.
  uint32_t registered_tick() const;

  bool is_forced(const Variable* v) const;
  std::vector<uint32_t> forced_indexes() const;
  const std::vector<Force>& forces() const { return forces_; }

  // "RES.INSTANCE.NAME = TRUE".
  static std::string describe(const Force& f);

 private:
  std::string change(std::vector<Force> next, const std::string& note);

  const PlcBinding& plc_;
  DebugClient* debug_;
  std::vector<Force> forces_;
  std::vector<const Variable*> traces_;
  std::size_t required_;
};

}  // namespace host
