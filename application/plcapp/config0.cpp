// Configuration CONFIG0: its 31 BOOL globals with their accessor triples
// and the configuration's entry points. The globals are listed once, in
// PLC_CONFIG0_GLOBALS; the tick values are defined with the descriptor
// (application.cpp).
#include "application/plcapp/plcapp_app.h"
#include "library/cells.h"

extern "C" {

#define PLC_DEFINE_CONFIG0_GLOBAL(n, type)                                            \
  PLC_##type##_CELL CONFIG0__##n;                                                     \
  void __INIT_GLOBAL_##n(IEC_##type value) { plc::store(CONFIG0__##n.value, value); } \
  IEC_BOOL __IS_GLOBAL_##n##_FORCED(void) {                                           \
    return static_cast<IEC_BOOL>(plc::load(CONFIG0__##n.flags) & plc::flag_forced);   \
  }                                                                                   \
  IEC_##type* __GET_GLOBAL_##n(void) { return &CONFIG0__##n.value; }
PLC_CONFIG0_GLOBALS(PLC_DEFINE_CONFIG0_GLOBAL)
#undef PLC_DEFINE_CONFIG0_GLOBAL

// Initial values go straight into the value bytes; flags keep what the
// debugger left in them.
void config_init__(void) {
#define PLC_INIT_CONFIG0_GLOBAL(n, type) plc::store(CONFIG0__##n.value, IEC_##type{0});
  PLC_CONFIG0_GLOBALS(PLC_INIT_CONFIG0_GLOBAL)
#undef PLC_INIT_CONFIG0_GLOBAL
  RES0_init__();
  plc::mark_configured();
}

// Before the first initialisation no bound cell is bound: the programs
// would read through null pointers, so a cycle run that early runs no
// program.
void config_run__(uint32_t tick) {
  if (!plc::configured()) return;
  RES0_run__(tick);
}

}  // extern "C"
