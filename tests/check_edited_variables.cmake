# Runs plcctl on a copy of the shipped variables file with lines changed,
# and checks that it refuses the file as not matching the library.
#   -DPLCCTL=<path> -DVARIABLES=<shipped file> -DFROM=<;-list of lines>
#   -DTO=<;-list of the lines that replace them, in order>
#   -DOUTPUT=<copy> -DEXPECT_OUTPUT=<regex>
file(READ ${VARIABLES} edited)
foreach(from to IN ZIP_LISTS FROM TO)
  string(FIND "${edited}" "\n${from}\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "the shipped file has no line '${from}'")
  endif()
  string(REPLACE "\n${from}\n" "\n${to}\n" edited "${edited}")
endforeach()
file(WRITE ${OUTPUT} "${edited}")
execute_process(COMMAND ${PLCCTL} --variables ${OUTPUT} --cycles 2 --ticktime-ms 5
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
message(STATUS "exit ${rc}\n${out}${err}")
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "expected exit 1, got ${rc}")
endif()
if(NOT "${out}${err}" MATCHES "${EXPECT_OUTPUT}")
  message(FATAL_ERROR "output does not match '${EXPECT_OUTPUT}'")
endif()
