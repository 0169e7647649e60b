// plcctl run --modbus [ADDR:]PORT: the map of host/modbus_map.h served over
// Modbus TCP beside the run loop, by one event loop on a thread of its own
// (epoll, never select(), so a descriptor of any number is served).
//
//   clients   kModbusMaxClients at once in all, kModbusMaxClientsPerPeer
//             from one address; a connection beyond either, or one that
//             comes while the process is at its descriptor limit, is
//             closed at once. A client is dropped when it sends a frame
//             whose header disagrees with it (protocol id, length), is
//             silent for kModbusIdleSeconds, stops in mid-frame for a
//             second, or takes no byte of its waiting replies for 5 s; the
//             others are served on, none waits for another.
//   reads     answered at once, each from one snapshot of the run, so every
//             value in a response comes from one cycle.
//   writes    a request's changes go to the run loop as one batch, all or
//             nothing (RunMonitor::submit), and the request is answered
//             once a cycle traced after the change shows it, so the next
//             read sees it; at most kWriteAnswerLimit after it arrived:
//             with a tick longer than that, once the debugger holds it.
//             Exception 04 when the debugger refused it (nothing changed).
//   stop      closes every connection and ends the thread at once.
// Built where libmodbus is found (modbus_server.cpp, which uses its header
// for the protocol's limits); elsewhere --modbus says it is not available
// (modbus_server_none.cpp).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "host/modbus_map.h"
#include "host/service.h"

namespace host {

constexpr int kModbusMaxClients = 256;
constexpr int kModbusMaxClientsPerPeer = 32;
constexpr int kModbusIdleSeconds = 60;
constexpr std::chrono::milliseconds kWriteAnswerLimit{700};

struct ModbusServerOptions {
  bool read_only = false;  // every write refused with exception 01
  ModbusWrites writes = ModbusWrites::force;  // --modbus-writes
  ModbusWordOrder word_order = ModbusWordOrder::high_first;  // --modbus-word-order
};

bool modbus_server_built_in();
// Checks --modbus's value: empty when it can be served, else why not.
std::string modbus_option_problem(const std::string& endpoint);
// The service for a checked --modbus value.
std::unique_ptr<Service> make_modbus_server(const std::string& endpoint, const ModbusServerOptions& options);

}  // namespace host
