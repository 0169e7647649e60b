// The calls the lifecycle makes into the application, the debugger and the
// Python bridge, gathered in one table so that tests can watch their order
// and make a start fail. The entries default to the real functions; nothing
// but tests ever changes them.
#pragma once

#include <cstdint>

namespace plc {

struct CycleHooks {
  void (*config_init)();
  void (*init_debug)();
  std::int32_t (*init_py_ext)(std::int32_t argc, char** argv);
  std::int32_t (*retrieve_py_ext)();
  void (*config_run)(std::uint32_t tick);
  void (*publish_debug)();
  void (*publish_py_ext)();
  void (*cleanup_py_ext)();
  void (*cleanup_debug)();
  // The application's safe state, for a watchdog STOP trip.
  void (*safe_outputs)();
};

CycleHooks& cycle_hooks();
const CycleHooks& default_cycle_hooks();

}  // namespace plc
