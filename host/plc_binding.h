// The one binding of the PLC library for every host-side program: plcctl,
// plc-timing and the tests that drive the built library. Each symbol is
// named once, in a table, and typed from the public header
// (decltype(&::startPLC)), so no host retypes a signature.
//
//   groups     required (a host cannot run the PLC without them), the
//              debugger (all six or none), log reading (both or none), and
//              optional symbols a feature checks for itself
//   PlcBinding the symbols as typed members, filled by name at load
//
// See host/errors.h for how failures are reported.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "host/library_loader.h"
#include "include/plcapp.h"

namespace host {

enum class SymbolGroup { required, debugger, log_reading, optional };

// Every symbol a host uses, typed from the header; null until bound.
struct PlcSymbols {
  // required
  decltype(&::startPLC) startPLC = nullptr;
  decltype(&::stopPLC) stopPLC = nullptr;
  decltype(&::common_ticktime__) common_ticktime__ = nullptr;
  decltype(&::__tick) __tick = nullptr;
  // the debugger
  decltype(&::suspendDebug) suspendDebug = nullptr;
  decltype(&::resumeDebug) resumeDebug = nullptr;
  decltype(&::RegisterDebugVariable) RegisterDebugVariable = nullptr;
  decltype(&::ResetDebugVariables) ResetDebugVariables = nullptr;
  decltype(&::GetDebugData) GetDebugData = nullptr;
  decltype(&::FreeDebugData) FreeDebugData = nullptr;
  // log reading
  decltype(&::GetLogCount) GetLogCount = nullptr;
  decltype(&::GetLogMessage) GetLogMessage = nullptr;
  // optional
  decltype(&::LogMessage) LogMessage = nullptr;
  decltype(&::ResetLogCount) ResetLogCount = nullptr;
  decltype(&::PythonIterator) PythonIterator = nullptr;
  decltype(&::align_tick) align_tick = nullptr;
  decltype(&::PLC_SetRealTimePriority) PLC_SetRealTimePriority = nullptr;
  decltype(&::PLC_SetCycleCpu) PLC_SetCycleCpu = nullptr;
  decltype(&::PLC_GetCycleStats) PLC_GetCycleStats = nullptr;
  decltype(&::PLC_SetWatchdog) PLC_SetWatchdog = nullptr;
  decltype(&::PLC_GetWatchdogStats) PLC_GetWatchdogStats = nullptr;
  decltype(&::PLC_ResetCycleStats) PLC_ResetCycleStats = nullptr;
  decltype(&::PLC_GetVersion) PLC_GetVersion = nullptr;
  decltype(&::PLC_ID) PLC_ID = nullptr;
  decltype(&::__for_each_variable_do) __for_each_variable_do = nullptr;
};

// One row of the table: the plain name, its group, and how its address is
// stored into (and read back from) its typed member.
struct SymbolEntry {
  const char* name;
  SymbolGroup group;
  void (*store)(PlcSymbols&, void* address);
  bool (*bound)(const PlcSymbols&);
};
std::span<const SymbolEntry> symbol_table();

// Finds a symbol's address by plain name: the loaded library, or a test's fake.
using SymbolLookup = std::function<void*(const char* name)>;

class PlcBinding : public PlcSymbols {
 public:
  // Loads the library and binds every symbol of the table that it has.
  // False, with the loader's reason in *error, when it cannot be loaded;
  // missing symbols are asked for with missing().
  bool open(const std::string& path, std::string* error);
  // Binds from `lookup` instead of a loaded library (tests, fakes).
  void bind(std::string path, SymbolLookup lookup);

  // The first symbol of the group the library lacks, or empty when it has
  // them all.
  std::string missing(SymbolGroup group) const;
  bool has(SymbolGroup group) const { return missing(group).empty(); }
  // "the library 'PATH' has no symbol 'NAME'".
  std::string no_symbol(const std::string& name) const;

  // Any other exported name (a variable's cell): its address, or null.
  void* symbol(const char* name) const { return lookup_ ? lookup_(name) : nullptr; }
  template <class T>
  T* symbol_as(const std::string& name) const {
    return static_cast<T*>(symbol(name.c_str()));
  }

  const std::string& path() const { return path_; }
  uint32_t current_tick() const { return std::atomic_ref<uint32_t>(*__tick).load(); }
  // A note in the library's log at level 2, where every log reader sees it;
  // nothing when the library has no LogMessage.
  void log(const std::string& text) const;

 private:
  std::unique_ptr<Library> library_;
  std::string path_;
  SymbolLookup lookup_;
};

}  // namespace host
