# Writes an application's variables file and its part of the export list
# from the preprocessed cmake/application_rows.h.
#   -DROWS=<preprocessor output> -DVARIABLES=<csv> -DEXPORTS=<list>
#   [-DRUNTIME_EXPORTS=<the runtime's locked list>]
# Variables file columns: debug index, full name, cell kind (value | bound),
# IEC type. The export list is the runtime's names followed by the
# application's, one a line.
file(READ "${ROWS}" text)
string(REGEX MATCHALL "PLC_VARIABLE_ROW\\(\"[^)]*\\)" rows "${text}")
set(csv "index,name,kind,type\n")
set(index 0)
foreach(row IN LISTS rows)
  # Adjacent string literals ("RES0." "INSTANCE0" "." "BIT5") join into one.
  if(NOT row MATCHES "^PLC_VARIABLE_ROW\\((\"[^,]*\"), *\"([a-z]+)\", *\"([A-Z_]+)\"\\)$")
    message(FATAL_ERROR "variables file: cannot read row '${row}'")
  endif()
  set(kind "${CMAKE_MATCH_2}")
  set(type "${CMAKE_MATCH_3}")
  string(REGEX REPLACE "\" *\"" "" name "${CMAKE_MATCH_1}")
  string(REPLACE "\"" "" name "${name}")
  string(APPEND csv "${index},${name},${kind},${type}\n")
  math(EXPR index "${index} + 1")
endforeach()
if(index EQUAL 0)
  message(FATAL_ERROR "variables file: no rows found in ${ROWS}")
endif()

string(REGEX MATCHALL "PLC_EXPORT_ROW\\([A-Za-z0-9_ ]*\\)" exports "${text}")
set(list "")
if(RUNTIME_EXPORTS)
  file(STRINGS "${RUNTIME_EXPORTS}" runtime_names REGEX "^[A-Za-z_]")
  foreach(name IN LISTS runtime_names)
    string(APPEND list "${name}\n")
  endforeach()
endif()
foreach(row IN LISTS exports)
  string(REGEX REPLACE "^PLC_EXPORT_ROW\\( *([A-Za-z0-9_]+) *\\)$" "\\1" name "${row}")
  string(APPEND list "${name}\n")
endforeach()

# Rewritten only when they change, so dependants do not rebuild for nothing.
foreach(pair "VARIABLES;csv" "EXPORTS;list")
  list(GET pair 0 output_var)
  list(GET pair 1 content_var)
  set(output "${${output_var}}")
  file(WRITE "${output}.tmp" "${${content_var}}")
  file(COPY_FILE "${output}.tmp" "${output}" ONLY_IF_DIFFERENT)
  file(REMOVE "${output}.tmp")
endforeach()
