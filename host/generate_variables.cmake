# Writes the variables file from the preprocessed variables_rows.h.
#   -DROWS=<preprocessor output> -DOUTPUT=<csv>
# Columns: debug index, full name, cell kind (value | bound), IEC type.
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
# Rewritten only when it changes, so dependants do not rebuild for nothing.
file(WRITE "${OUTPUT}.tmp" "${csv}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
