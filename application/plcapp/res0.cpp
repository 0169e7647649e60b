// Resource RES0: task TASK0, due at every tick, and the two program
// instances it runs in order, INSTANCE0 (INBITINTERFACE) then INSTANCE1
// (INOUTCHK).
#include "library/cells.h"
#include "application/plcapp/plcapp_app.h"

extern "C" {

IEC_BOOL TASK0;
INBITINTERFACE RES0__INSTANCE0;
INOUTCHK RES0__INSTANCE1;

void RES0_init__(void) {
  plc::store(TASK0, IEC_BOOL{0});
  INBITINTERFACE_init__(&RES0__INSTANCE0, 0);
  INOUTCHK_init__(&RES0__INSTANCE1, 0);
}

// TASK0's interval is one tick, so it is due whatever the tick; each
// instance tests the run flag again just before it runs.
void RES0_run__(uint32_t /*tick*/) {
  plc::store(TASK0, IEC_BOOL{1});
  if (plc::load(TASK0)) INBITINTERFACE_body__(&RES0__INSTANCE0);
  if (plc::load(TASK0)) INOUTCHK_body__(&RES0__INSTANCE1);
}

}  // extern "C"
