/* Input of the variables-file generator (generate_variables.cmake): the
 * build runs only the preprocessor over it, with the same compiler that
 * builds the library, so the cross build needs no host tool. Each debug row
 * becomes one PLC_VARIABLE_ROW("full name", "cell kind", "IEC type") in
 * debug-index order; the script numbers them and writes the CSV. */
#include "application/variables.h"

#define PLC_ROW_GLOBAL(name, type) PLC_VARIABLE_ROW("CONFIG0." #name, "value", #type)
#define PLC_ROW_VAR(instance, name, type) PLC_VARIABLE_ROW("RES0." #instance "." #name, "value", #type)
#define PLC_ROW_REF(instance, name, type) PLC_VARIABLE_ROW("RES0." #instance "." #name, "bound", #type)

PLC_DEBUG_VARIABLES(PLC_ROW_GLOBAL, PLC_ROW_VAR, PLC_ROW_REF)
