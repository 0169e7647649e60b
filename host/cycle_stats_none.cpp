// Built against a library interface without cycle statistics: none shown.
#include "host/cycle_stats.h"

namespace host {

CycleStats::CycleStats(const Library&) : get_(nullptr) {}
std::vector<std::string> CycleStats::lines() const { return {}; }

}  // namespace host
