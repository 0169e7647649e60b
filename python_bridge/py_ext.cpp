// Python bridge hooks of the PLC lifecycle. The evaluation exchange plugs in
// here; until it does, the bridge has no request to serve.
#include "include/plcapp.h"

extern "C" {

int32_t __init_py_ext(int32_t /*argc*/, char** /*argv*/) { return 0; }
int32_t __retrieve_py_ext(void) { return 0; }
void __publish_py_ext(void) {}
void __cleanup_py_ext(void) {}

}  // extern "C"
