/* Input of the application-files generator (generate_application_files.cmake):
 * the build runs only the preprocessor over it, with the compiler that
 * builds the library, so the cross build needs no host tool. The
 * application's header comes in as PLC_APP_HEADER. Each debug row becomes
 * one PLC_VARIABLE_ROW("full name", "cell kind", "IEC type") in debug-index
 * order, each name the application exports beyond the runtime one
 * PLC_EXPORT_ROW(name); the script numbers the rows and writes the
 * variables file and the application's part of the export list. */
#include PLC_APP_HEADER
#include "library/application_lists.h"

#define PLC_ROW_GLOBAL(name, type) PLC_VARIABLE_ROW(PLC_APP_GLOBAL_NAME(name), "value", #type)
#define PLC_ROW_VAR(instance, name, type) PLC_VARIABLE_ROW(PLC_APP_MEMBER_NAME(instance, name), "value", #type)
#define PLC_ROW_REF(instance, name, type) PLC_VARIABLE_ROW(PLC_APP_MEMBER_NAME(instance, name), "bound", #type)

PLC_APP_VARIABLES(PLC_ROW_GLOBAL, PLC_ROW_VAR, PLC_ROW_REF)

#define PLC_EXPORT_GLOBAL(name, type)                                                   \
  PLC_EXPORT_ROW(PLC_APP_GLOBAL_CELL(name)) PLC_EXPORT_ROW(__INIT_GLOBAL_##name)        \
  PLC_EXPORT_ROW(__IS_GLOBAL_##name##_FORCED) PLC_EXPORT_ROW(__GET_GLOBAL_##name)
#define PLC_EXPORT_INSTANCE(instance) PLC_EXPORT_ROW(PLC_APP_INSTANCE_CELL(instance))
#define PLC_EXPORT_PROGRAM(program) PLC_EXPORT_ROW(program##_init__) PLC_EXPORT_ROW(program##_body__)
#define PLC_EXPORT_TASK(task) PLC_EXPORT_ROW(task)

PLC_APP_GLOBALS(PLC_EXPORT_GLOBAL)
PLC_APP_INSTANCES(PLC_EXPORT_INSTANCE)
PLC_EXPORT_ROW(PLC_APP_PASTE3(PLC_APP_RESOURCE, _init, __))
PLC_EXPORT_ROW(PLC_APP_PASTE3(PLC_APP_RESOURCE, _run, __))
PLC_APP_PROGRAMS(PLC_EXPORT_PROGRAM)
PLC_APP_TASKS(PLC_EXPORT_TASK)
