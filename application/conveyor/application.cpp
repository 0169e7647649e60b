// The conveyor's descriptor: its debug rows, the retained TOTALS0, the
// 10 ms tick and its variables-file rows, expanded from its lists.
#include "application/conveyor/conveyor_app.h"
#include "library/application_lists.h"

PLC_DEFINE_APPLICATION("conveyor")
