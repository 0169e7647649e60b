// plcctl built without libmodbus (the Windows build): --modbus is refused
// while the command line is read, before anything starts.
#include "host/modbus_server.h"

namespace host {

bool modbus_server_built_in() { return false; }

std::string modbus_option_problem(const std::string&) {
  return "not available in this build of plcctl (it was built without libmodbus)";
}

std::unique_ptr<Service> make_modbus_server(const std::string&, const ModbusServerOptions&) { return nullptr; }

}  // namespace host
