// plcctl run --modbus [ADDR:]PORT: the map of host/modbus_map.h served over
// Modbus TCP by Debian's libmodbus, beside the run loop. Each client has a
// thread of its own, up to kMaxClients at once: libmodbus reads a frame to
// its end before it returns, so on a shared thread a client that stops in
// mid-frame would hold up every other one for the byte timeout. Further
// connections are closed at once. Each request is answered from one
// snapshot of the run, so every value in a response comes from one cycle.
// A coil write forces through the run loop as --force does, and is
// answered once the cycles traced after it show the force.
// A frame libmodbus cannot read, or whose header disagrees with it (protocol
// id, length), a client that goes silent for kIdleSeconds or disconnects:
// that client is dropped, the others are served on.
// Built where libmodbus is found (modbus_server.cpp); elsewhere --modbus
// says it is not available (modbus_server_none.cpp).
#pragma once

#include <memory>
#include <string>

#include "host/modbus_map.h"
#include "host/service.h"

namespace host {

constexpr int kModbusMaxClients = 32;
constexpr int kModbusIdleSeconds = 60;

bool modbus_server_built_in();
// Checks --modbus's value: empty when it can be served, else why not.
std::string modbus_option_problem(const std::string& endpoint);
// The service for a checked --modbus value; `read_only` refuses writes
// with exception 01.
std::unique_ptr<Service> make_modbus_server(const std::string& endpoint, bool read_only,
                                            ModbusWordOrder order = ModbusWordOrder::high_first);

}  // namespace host
