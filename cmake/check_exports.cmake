# Compares a shared library's export table with the list kept in the repo.
#   -DTOOL=<nm or objdump> -DFORMAT=nm|objdump -DLIBRARY=<file> -DEXPECTED=<list>
# Fails on any name missing from the library and on any name not listed.
if(FORMAT STREQUAL "nm")
  execute_process(COMMAND ${TOOL} -D --defined-only ${LIBRARY}
                  OUTPUT_VARIABLE table RESULT_VARIABLE rc)
else()
  execute_process(COMMAND ${TOOL} -p ${LIBRARY} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not read the export table of ${LIBRARY}")
endif()

set(actual "")
string(REPLACE "\n" ";" lines "${table}")
if(FORMAT STREQUAL "nm")
  foreach(line IN LISTS lines)
    # "<address> <type> <name>"
    if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] ([^ @]+)")
      list(APPEND actual "${CMAKE_MATCH_1}")
    endif()
  endforeach()
else()
  # The name pointer table: "\t[   n] name" lines after "[Ordinal/Name Pointer] Table".
  set(in_names FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "Ordinal/Name Pointer\\] Table")
      set(in_names TRUE)
    elseif(in_names AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
      list(APPEND actual "${CMAKE_MATCH_1}")
    elseif(in_names AND line MATCHES "^[ \t]*$")
      set(in_names FALSE)
    endif()
  endforeach()
endif()

file(STRINGS ${EXPECTED} expected REGEX "^[^#].*")
list(SORT actual)
list(SORT expected)
set(missing ${expected})
list(REMOVE_ITEM missing ${actual})
set(extra ${actual})
list(REMOVE_ITEM extra ${expected})
list(LENGTH actual n_actual)
list(LENGTH expected n_expected)
if(missing OR extra)
  string(REPLACE ";" "\n  " missing_text "${missing}")
  string(REPLACE ";" "\n  " extra_text "${extra}")
  message(FATAL_ERROR "export table of ${LIBRARY} differs from ${EXPECTED}\n"
                      "listed but not exported:\n  ${missing_text}\n"
                      "exported but not listed:\n  ${extra_text}")
endif()
message(STATUS "${n_actual} exports, all listed, none missing")
