// plcctl run: loads the library, starts the PLC and then traces, forces,
// reads the log, serves Python requests, aligns the tick and runs the
// services as asked, until the cycles or the time asked for have passed,
// `q` is pressed in the live view, or Ctrl-C / SIGTERM / SIGHUP arrives; it
// always stops the PLC cleanly. With a config file SIGHUP does not stop:
// it applies the file's forces anew.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/service.h"

namespace host {

struct RunOptions {
  std::string library;
  std::string variables;  // default: beside the library
  int ticktime_ms = 0;    // 0: leave the library's own
  std::string plc_id;
  std::vector<std::string> forces;  // NAME=VALUE
  std::vector<std::string> traces;  // names or debug indexes
  int cycles = 0;                   // 0: no limit
  double duration_s = 0;            // 0: no limit
  std::string format = "table";
  bool log = false;
  bool python = false;
  int sync_period_ms = 0;  // 0: no sync source
  int phase = 0;
  int rt_priority = -1;  // -1: not asked
  int cpu = -2;          // -2: not asked; -1: any CPU
  bool mlock = false;    // lock the process's memory before the start
  std::string modbus;     // [ADDR:]PORT to serve over Modbus TCP; empty: none
  bool modbus_read_only = false;
  std::string modbus_word_order = "high";  // high or low: the first register of a 32/64-bit value
  std::string modbus_writes = "force";  // force or value: what a write to a variable's coil does
  std::string web;             // [ADDR:]PORT of the web monitor; empty: none
  std::string web_token_file;  // the web monitor's token; empty: a random one
  bool web_read_only = false;
  std::vector<std::string> web_allow_hosts;  // further names the web monitor answers to
  std::string mqtt;               // the broker's URL for the Sparkplug B edge node; empty: none
  std::string sparkplug;          // GROUP/NODE
  std::string mqtt_ca, mqtt_cert, mqtt_key, mqtt_user, mqtt_password_file;
  int mqtt_interval_ms = 100;     // NDATA at most this often
  bool mqtt_read_only = false;
  bool low_latency = false;      // hold /dev/cpu_dma_latency (also with rt_priority > 0)
  double python_timeout_s = 5;   // one evaluation's time limit
  std::string summary = "text";  // text, json (standard error) or json:FILE
  bool quiet = false;            // no row per cycle, even for what --trace names
  double watchdog_ms = 0;        // the task watchdog's time; 0: off
  int watchdog_sensitivity = 1;  // overruns in a row that trip it
  std::string on_watchdog = "log";  // log or stop
  // Reads the config file's forces again (SIGHUP); empty: SIGHUP stops the
  // run, as on a terminal that hangs up. False, with *error, when the file
  // cannot be used now.
  std::function<bool(std::vector<std::string>* forces, std::string* error)> reload_forces;
};

// plcctl run's exit codes.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,      // the run failed (its reason on standard error)
  kExitUsage = 2,        // a bad command line or config file
  kExitWatchdog = 3,     // the task watchdog tripped with --on-watchdog stop
  kExitCycleStuck = 4,   // stopPLC gave up a cycle thread stuck in a cycle
};

// Runs the command; the exit code. `services` run beside the run loop
// from the PLC's start to its stop.
int run_command(const RunOptions& options, std::vector<std::unique_ptr<Service>> services);

}  // namespace host
