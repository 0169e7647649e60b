// Program INOUTCHK: OUT0 := IN0; ... OUT13 := IN13;
// OR_OUT := IN14 OR IN15; OUT14 := OR_OUT.
#include "application/cells.h"
#include "include/plcapp.h"

extern "C" {

void INOUTCHK_init__(INOUTCHK* data, IEC_BOOL retain) {
#define PLC_BIND(n) plc::init_bound(data->n, __GET_GLOBAL_##n(), retain);
  PLC_BIND(IN0) PLC_BIND(IN1) PLC_BIND(IN2) PLC_BIND(IN3) PLC_BIND(IN4) PLC_BIND(IN5)
  PLC_BIND(IN6) PLC_BIND(IN7) PLC_BIND(IN8) PLC_BIND(IN9) PLC_BIND(IN10) PLC_BIND(IN11)
  PLC_BIND(IN12) PLC_BIND(IN13) PLC_BIND(IN14) PLC_BIND(IN15)
  PLC_BIND(OUT0) PLC_BIND(OUT1) PLC_BIND(OUT2) PLC_BIND(OUT3) PLC_BIND(OUT4) PLC_BIND(OUT5)
  PLC_BIND(OUT6) PLC_BIND(OUT7) PLC_BIND(OUT8) PLC_BIND(OUT9) PLC_BIND(OUT10) PLC_BIND(OUT11)
  PLC_BIND(OUT12) PLC_BIND(OUT13) PLC_BIND(OUT14)
#undef PLC_BIND
  plc::init_value(data->OR_OUT, 0, retain);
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
