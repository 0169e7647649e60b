// The library's version at run time: the text of the headers it was built
// from, so a host can tell which library it loaded.
#include "include/plcapp.h"

extern "C" PLC_API const char* PLC_GetVersion(void) { return PLCAPP_VERSION_STRING; }
