// Program INOUTCHK: OUT0 := IN0; ... OUT13 := IN13;
// OR_OUT := IN14 OR IN15; OUT14 := OR_OUT.
#include "library/cells.h"
#include "application/plcapp/plcapp_app.h"

extern "C" {

void INOUTCHK_init__(INOUTCHK* data, IEC_BOOL retain) {
  PLC_INOUTCHK_EXTERNALS(PLC_BIND_EXTERNAL, INSTANCE)
  PLC_INOUTCHK_LOCALS(PLC_INIT_LOCAL, INSTANCE)
}

void INOUTCHK_body__(INOUTCHK* data) {
  // An input is read only when its output may be written.
#define PLC_COPY(k)                                                     \
  if (plc::may_write_bound(data->OUT##k, __IS_GLOBAL_OUT##k##_FORCED)) \
    plc::store(*plc::load(data->OUT##k.value), plc::read_bound(data->IN##k));
  PLC_COPY(0) PLC_COPY(1) PLC_COPY(2) PLC_COPY(3) PLC_COPY(4) PLC_COPY(5) PLC_COPY(6)
  PLC_COPY(7) PLC_COPY(8) PLC_COPY(9) PLC_COPY(10) PLC_COPY(11) PLC_COPY(12) PLC_COPY(13)
#undef PLC_COPY

  // IN15 is read only when IN14 is FALSE.
  if (!plc::is_forced(data->OR_OUT)) {
    const bool any = plc::read_bound(data->IN14) != 0 || plc::read_bound(data->IN15) != 0;
    plc::store(data->OR_OUT.value, IEC_BOOL{any ? IEC_BOOL{1} : IEC_BOOL{0}});
  }
  // A forced OR_OUT carries its forced value in its value byte.
  plc::write_bound(data->OUT14, __IS_GLOBAL_OUT14_FORCED, plc::read(data->OR_OUT));
}

}  // extern "C"
