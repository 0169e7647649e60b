// The shipped application's descriptor: its debug rows, retained rows (none),
// default tick and variables-file rows, expanded from its lists.
#include "application/plcapp/plcapp_app.h"
#include "library/application_lists.h"

PLC_DEFINE_APPLICATION("plcapp")
