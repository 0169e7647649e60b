// Resource LINE: task MAINTASK, due at every tick, and its three program
// instances in order: BELT0, TANK0, then TOTALS0, the retained one.
#include "application/conveyor/conveyor_app.h"
#include "library/cells.h"

extern "C" {

IEC_BOOL MAINTASK;
BELT LINE__BELT0;
TANK LINE__TANK0;
TOTALS LINE__TOTALS0;

void LINE_init__(void) {
  plc::store(MAINTASK, IEC_BOOL{0});
  BELT_init__(&LINE__BELT0, 0);
  TANK_init__(&LINE__TANK0, 0);
  TOTALS_init__(&LINE__TOTALS0, 1);
}

void LINE_run__(uint32_t /*tick*/) {
  plc::store(MAINTASK, IEC_BOOL{1});
  if (plc::load(MAINTASK)) BELT_body__(&LINE__BELT0);
  if (plc::load(MAINTASK)) TANK_body__(&LINE__TANK0);
  if (plc::load(MAINTASK)) TOTALS_body__(&LINE__TOTALS0);
}

}  // extern "C"
