// Configuration PLANT: one global of every elementary type, with its
// accessor triple, and the configuration's entry points.
#include <cstring>

#include "application/conveyor/conveyor_app.h"
#include "library/cells.h"

extern "C" {

#define PLC_DEFINE_PLANT_GLOBAL(n, type)                                               \
  PLC_##type##_CELL PLANT__##n;                                                        \
  void __INIT_GLOBAL_##n(IEC_##type value) { plc::store_value(PLANT__##n.value, value); } \
  IEC_BOOL __IS_GLOBAL_##n##_FORCED(void) {                                            \
    return static_cast<IEC_BOOL>(plc::load(PLANT__##n.flags) & plc::flag_forced);      \
  }                                                                                    \
  IEC_##type* __GET_GLOBAL_##n(void) { return &PLANT__##n.value; }
PLC_PLANT_GLOBALS(PLC_DEFINE_PLANT_GLOBAL)
#undef PLC_DEFINE_PLANT_GLOBAL

// Every global to its initial value: zero, but for those the declaration
// gives another. Flags keep what the debugger left in them.
void config_init__(void) {
#define PLC_ZERO_PLANT_GLOBAL(n, type) plc::store_value(PLANT__##n.value, IEC_##type{});
  PLC_PLANT_GLOBALS(PLC_ZERO_PLANT_GLOBAL)
#undef PLC_ZERO_PLANT_GLOBAL
  plc::store_value(PLANT__SPEED_SET.value, IEC_INT{500});
  plc::store_value(PLANT__STATION.value, IEC_USINT{3});
  plc::store_value(PLANT__BATCH.value, IEC_UINT{50});
  plc::store_value(PLANT__MASK.value, IEC_DWORD{0xFFFF});
  plc::store_value(PLANT__RAMP.value, IEC_TIME{2000000000});                 // T#2s
  plc::store_value(PLANT__SHIFT_START.value, IEC_TOD{6LL * 3600 * 1000000000});  // TOD#06:00:00
  IEC_STRING ready{};
  ready.len = 5;
  std::memcpy(ready.body, "ready", 5);
  plc::store_value(PLANT__MESSAGE.value, ready);
  LINE_init__();
  plc::mark_configured();
}

// Before the first initialisation no bound cell is bound: no program runs.
void config_run__(uint32_t tick) {
  if (!plc::configured()) return;
  LINE_run__(tick);
}

}  // extern "C"
