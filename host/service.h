// A service runs beside plcctl's run loop on threads of its own (a Modbus
// TCP server, a web monitor): it reads the run's state and asks for forces
// only through the RunMonitor, so it never touches the library directly.
//
//   start()    after the PLC started and the first registration was made;
//              false with one line in *error stops the run (exit 1)
//   stop()     before the PLC stops; must end the service's threads
//   summary()  lines for the closing summary, after stop()
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/run_monitor.h"
#include "host/variables_file.h"

namespace host {

struct ServiceContext {
  const VariableTable& variables;  // read-only for the whole run
  RunMonitor& monitor;
  std::string library_path;
  uint64_t tick_ns = 0;  // the PLC's tick period
  // A note in the library's log (level 2), where every log reader sees it;
  // any thread. Empty where the library has no log.
  std::function<void(const std::string&)> log;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual std::string name() const = 0;
  virtual bool start(const ServiceContext& context, std::string* error) = 0;
  virtual void stop() = 0;
  virtual std::vector<std::string> summary() const { return {}; }
};

}  // namespace host
