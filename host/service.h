// A service runs beside plcctl's run loop on threads of its own (a Modbus
// TCP server, a web monitor): it reads the run's state and asks for forces
// only through the RunMonitor, so it never touches the library directly.
//
//   start()    after the PLC started and the first registration was made;
//              false with one line in *error stops the run (exit 1)
//   stop()     before the PLC stops; must end the service's threads
//   summary()  lines for the closing summary, after stop()
//   reach()    where clients reach it, after start(): the live view shows
//              it, and plcctl prints it again at exit
//   figures()  the summary's counts by name, after stop(), for
//              --summary json
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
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

// Where a client reaches a service.
struct ServiceReach {
  std::string what;     // "web monitor", "modbus"
  std::string address;  // "http://127.0.0.1:8080/", "127.0.0.1:1502"
  // The address with what a client needs to write in it (the web monitor's
  // URL with #token=...), shown only on request; empty when there is none
  // or plcctl did not print it (a token read from a file).
  std::string with_secret;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual std::string name() const = 0;
  virtual bool start(const ServiceContext& context, std::string* error) = 0;
  virtual void stop() = 0;
  virtual std::vector<std::string> summary() const { return {}; }
  virtual std::optional<ServiceReach> reach() const { return std::nullopt; }
  virtual std::vector<std::pair<std::string, uint64_t>> figures() const { return {}; }
};

}  // namespace host
