// The binding's table: one row per symbol, in the order of PlcSymbols.
#include "host/plc_binding.h"

namespace host {
namespace {

// Fills a binding's typed pointers by looking up plain names, and reports which of them a library
// lacks. open loads the library and hands bind a lookup over it; bind walks the table and stores
// each address, after which missing walks the same table and tests the members. The macro builds
// the lookup string and the typed member from one token, so a row cannot name one symbol and fill
// another.
#define PLC_SYMBOL(group_, name_)                                                          \
  SymbolEntry {                                                                            \
    #name_, SymbolGroup::group_,                                                           \
        [](PlcSymbols& s, void* p) { s.name_ = reinterpret_cast<decltype(s.name_)>(p); }, \
        [](const PlcSymbols& s) { return s.name_ != nullptr; }                             \
  }

constexpr SymbolEntry kSymbols[] = {
    PLC_SYMBOL(required, startPLC),
    PLC_SYMBOL(required, stopPLC),
    PLC_SYMBOL(required, common_ticktime__),
    PLC_SYMBOL(required, __tick),
    PLC_SYMBOL(debugger, suspendDebug),
    PLC_SYMBOL(debugger, resumeDebug),
    PLC_SYMBOL(debugger, RegisterDebugVariable),
    PLC_SYMBOL(debugger, ResetDebugVariables),
    PLC_SYMBOL(debugger, GetDebugData),
    PLC_SYMBOL(debugger, FreeDebugData),
    PLC_SYMBOL(log_reading, GetLogCount),
    PLC_SYMBOL(log_reading, GetLogMessage),
    PLC_SYMBOL(optional, LogMessage),
    PLC_SYMBOL(optional, ResetLogCount),
    PLC_SYMBOL(optional, PythonIterator),
    PLC_SYMBOL(optional, align_tick),
    PLC_SYMBOL(optional, PLC_SetRealTimePriority),
    PLC_SYMBOL(optional, PLC_SetCycleCpu),
    PLC_SYMBOL(optional, PLC_GetCycleStats),
    PLC_SYMBOL(optional, PLC_SetWatchdog),
    PLC_SYMBOL(optional, PLC_GetWatchdogStats),
    PLC_SYMBOL(optional, PLC_ResetCycleStats),
    PLC_SYMBOL(optional, PLC_GetVersion),
    PLC_SYMBOL(optional, PLC_ID),
    PLC_SYMBOL(optional, __for_each_variable_do),
};

#undef PLC_SYMBOL

}  // namespace

std::span<const SymbolEntry> symbol_table() { return kSymbols; }

bool PlcBinding::open(const std::string& path, std::string* error) {
  library_ = Library::open(path, error);
  if (!library_) return false;
  // A raw pointer is captured because std::function needs a copyable target, which a lambda owning
  // the unique_ptr would not be. lookup_ is therefore usable only while library_ holds this
  // object.
  const Library* library = library_.get();
  bind(path, [library](const char* name) { return library->symbol(name); });
  return true;
}

void PlcBinding::bind(std::string path, SymbolLookup lookup) {
  path_ = std::move(path);
  lookup_ = std::move(lookup);
  // Whatever the lookup returns is stored, null included, so a second bind overwrites every member
  // of the table.
  for (const SymbolEntry& entry : kSymbols) entry.store(*this, lookup_(entry.name));
}

std::string PlcBinding::missing(SymbolGroup group) const {
  // Table order picks the name reported: with both log reading symbols absent, GetLogCount is
  // returned.
  for (const SymbolEntry& entry : kSymbols) {
    if (entry.group == group && !entry.bound(*this)) return entry.name;
  }
  return {};
}

std::string PlcBinding::no_symbol(const std::string& name) const {
  return "the library '" + path_ + "' has no symbol '" + name + "'";
}

void PlcBinding::log(const std::string& text) const {
  if (LogMessage != nullptr) LogMessage(PLC_LOG_LEVEL_INFO, text.data(), static_cast<uint32_t>(text.size()));
}

}  // namespace host
