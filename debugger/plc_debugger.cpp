// Debugger hooks of the PLC lifecycle. The trace and force engine and the
// retain store plug in here; until they do, each hook has nothing to do.
#include "include/plcapp.h"

extern "C" {

void __init_debug(void) {}
void __publish_debug(void) {}
void __cleanup_debug(void) {}

}  // extern "C"
