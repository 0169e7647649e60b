// Whether the application linked in has been initialised since load (see
// library/cells.h).
#include "library/cells.h"

namespace {
bool initialised;  // config_init__ has run at least once
}  // namespace

bool plc::configured() { return plc::load(initialised); }
void plc::mark_configured() { plc::store(initialised, true); }
void plc::forget_configuration() { plc::store(initialised, false); }
