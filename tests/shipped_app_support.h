// For the unit tests that link the shipped application: its static data
// back to load state.
#pragma once

#include <cstring>

// The shipped application's header, or (PLC_TEST_APP_HEADER) the header of
// the same application compiled from its Structured Text: the names are the same.
#ifdef PLC_TEST_APP_HEADER
#include PLC_TEST_APP_HEADER
#else
#include "application/plcapp/plcapp_app.h"
#endif
#include "library/cells.h"

namespace plctest {

// Every global, both instances and TASK0 zero, as after load, and no
// configuration initialised yet.
inline void clear_application() {
  plc::forget_configuration();
#define PLC_CLEAR_GLOBAL(n, type) std::memset(&CONFIG0__##n, 0, sizeof CONFIG0__##n);
  PLC_CONFIG0_GLOBALS(PLC_CLEAR_GLOBAL)
#undef PLC_CLEAR_GLOBAL
  std::memset(&RES0__INSTANCE0, 0, sizeof RES0__INSTANCE0);
  std::memset(&RES0__INSTANCE1, 0, sizeof RES0__INSTANCE1);
  TASK0 = 0;
}

}  // namespace plctest
