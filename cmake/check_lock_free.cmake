# Checks that a shared library does every atomic operation inline: it needs
# no out-of-line atomic helper (__atomic_*, __sync_*) and not libatomic,
# whose 64-bit operations on 32-bit machines may take a lock.
#   -DNM=<nm> -DREADELF=<readelf> -DLIBRARY=<file>
execute_process(COMMAND ${NM} -D --undefined-only ${LIBRARY} OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not read the symbols of ${LIBRARY}")
endif()
execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not read the dynamic section of ${LIBRARY}")
endif()

set(found "")
string(REPLACE "\n" ";" lines "${undefined}")
foreach(line IN LISTS lines)
  if(line MATCHES "(__atomic_[A-Za-z0-9_]+|__sync_[A-Za-z0-9_]+)")
    list(APPEND found "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(dynamic MATCHES "NEEDED[^\n]*(libatomic[^]\n]*)")
  list(APPEND found "${CMAKE_MATCH_1}")
endif()
if(found)
  list(JOIN found ", " names)
  message(FATAL_ERROR "${LIBRARY} calls out for atomics: ${names}")
endif()
message(STATUS "${LIBRARY}: every atomic operation inline")
