// Program INBITINTERFACE: IN0 := NOT BIT0; IN1 := NOT BIT1;
// IN2 := BIT2; ... IN15 := BIT15. BIT16 takes part in nothing.
#include "application/cells.h"
#include "include/plcapp.h"

extern "C" {

void INBITINTERFACE_init__(INBITINTERFACE* data, IEC_BOOL retain) {
  PLC_BOOL_CELL* bits[] = {&data->BIT0,  &data->BIT1,  &data->BIT2,  &data->BIT3,  &data->BIT4,
                           &data->BIT5,  &data->BIT6,  &data->BIT7,  &data->BIT8,  &data->BIT9,
                           &data->BIT10, &data->BIT11, &data->BIT12, &data->BIT13, &data->BIT14,
                           &data->BIT15, &data->BIT16};
  for (PLC_BOOL_CELL* bit : bits) plc::init_value(*bit, 0, retain);
#define PLC_BIND(k) plc::init_bound(data->IN##k, __GET_GLOBAL_IN##k(), retain);
  PLC_BIND(0) PLC_BIND(1) PLC_BIND(2) PLC_BIND(3) PLC_BIND(4) PLC_BIND(5) PLC_BIND(6) PLC_BIND(7)
  PLC_BIND(8) PLC_BIND(9) PLC_BIND(10) PLC_BIND(11) PLC_BIND(12) PLC_BIND(13) PLC_BIND(14) PLC_BIND(15)
#undef PLC_BIND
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
