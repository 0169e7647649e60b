// The application's debuggable variables, listed once, in debug-index order.
//
// The list itself, PLC_DEBUG_VARIABLES, lives in include/plcapp.h, where the
// enum of debug indexes is generated from it for hosts. The debugger's table
// of rows, the variables file that hosts read names from, and every test
// that walks the variables expand the same list, so an index, a name and a
// cell can never disagree.
//
// Only the preprocessor is used, so hosts' build tools can include it too.
#pragma once

#include "include/plcapp.h"

// 96 rows: the enum of debug indexes counts them.
#define PLC_DEBUG_VARIABLE_COUNT PLC_DEBUG_INDEX_COUNT
