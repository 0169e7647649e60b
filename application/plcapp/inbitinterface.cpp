// Program INBITINTERFACE: IN0 := NOT BIT0; IN1 := NOT BIT1;
// IN2 := BIT2; ... IN15 := BIT15. BIT16 takes part in nothing.
#include "library/cells.h"
#include "application/plcapp/plcapp_app.h"

extern "C" {

void INBITINTERFACE_init__(INBITINTERFACE* data, IEC_BOOL retain) {
  PLC_INBITINTERFACE_LOCALS(PLC_INIT_LOCAL, INSTANCE)
  PLC_INBITINTERFACE_EXTERNALS(PLC_BIND_EXTERNAL, INSTANCE)
}

void INBITINTERFACE_body__(INBITINTERFACE* data) {
  // The value byte of a BIT carries its forced value, so its flags are not consulted.
  plc::write_bound(data->IN0, __IS_GLOBAL_IN0_FORCED, plc::read(data->BIT0) == 0 ? 1 : 0);
  plc::write_bound(data->IN1, __IS_GLOBAL_IN1_FORCED, plc::read(data->BIT1) == 0 ? 1 : 0);
#define PLC_COPY(k) plc::write_bound(data->IN##k, __IS_GLOBAL_IN##k##_FORCED, plc::read(data->BIT##k));
  PLC_COPY(2) PLC_COPY(3) PLC_COPY(4) PLC_COPY(5) PLC_COPY(6) PLC_COPY(7) PLC_COPY(8)
  PLC_COPY(9) PLC_COPY(10) PLC_COPY(11) PLC_COPY(12) PLC_COPY(13) PLC_COPY(14) PLC_COPY(15)
#undef PLC_COPY
}

}  // extern "C"
