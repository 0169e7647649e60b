# plcc as a user runs it: exit codes, the diagnostics' form, and `plcc build`
# making a library with its variables file.
#   -DPLCC=<plcc> -DSOURCE=<blink.st> -DWORK=<scratch folder> -DNM=<nm> [-DPLCCTL=<plcctl>]
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(expect_run expected_code expected_pattern)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL expected_code)
    message(FATAL_ERROR "'${ARGN}' exited ${code}, not ${expected_code}:\n${out}${err}")
  endif()
  if(expected_pattern AND NOT "${out}${err}" MATCHES "${expected_pattern}")
    message(FATAL_ERROR "'${ARGN}' printed no match for '${expected_pattern}':\n${out}${err}")
  endif()
endfunction()

expect_run(2 "usage: plcc" ${PLCC})
expect_run(2 "unknown command 'make'" ${PLCC} make x.st)
expect_run(2 "cannot read '${WORK}/missing.st'" ${PLCC} check ${WORK}/missing.st)
expect_run(2 "build needs -o" ${PLCC} build ${SOURCE})
expect_run(2 "unknown target 'vax'" ${PLCC} build ${SOURCE} -o ${WORK}/libx.so --target vax)
expect_run(0 "" ${PLCC} check ${SOURCE})

file(WRITE "${WORK}/wrong.st" "PROGRAM p\nVAR a : INT; END_VAR\na := b;\nEND_PROGRAM\n")
expect_run(1 "wrong.st:3:6: error: unknown name 'b'\n a := b;\n      \\^" ${PLCC} check ${WORK}/wrong.st)
file(WRITE "${WORK}/noconfig.st" "PROGRAM p\nEND_PROGRAM\n")
expect_run(1 "no CONFIGURATION" ${PLCC} build ${WORK}/noconfig.st -o ${WORK}/libnone.so)

expect_run(0 "" ${PLCC} build ${SOURCE} -o ${WORK}/libblink.so)
if(NOT EXISTS "${WORK}/libblink.so")
  message(FATAL_ERROR "plcc build made no library")
endif()
if(EXISTS "${WORK}/.libblink.so.plcc")
  message(FATAL_ERROR "plcc build left its generated sources behind")
endif()
file(READ "${WORK}/blink-variables.csv" csv)
set(expected "index,name,kind,type\n0,PLANT.LAMP,value,BOOL\n1,PLANT.COUNT,value,DINT\n2,LINE.BLINK0.LAMP,bound,BOOL\n3,LINE.BLINK0.COUNT,bound,DINT\n4,LINE.BLINK0.SPEED,value,REAL\n")
if(NOT csv STREQUAL expected)
  message(FATAL_ERROR "blink-variables.csv:\n${csv}\nexpected:\n${expected}")
endif()
execute_process(COMMAND ${NM} -D --defined-only ${WORK}/libblink.so OUTPUT_VARIABLE symbols)
foreach(name PLANT__LAMP __GET_GLOBAL_COUNT LINE__BLINK0 BLINK_body__ FAST startPLC)
  if(NOT symbols MATCHES "[ \t]${name}\n")
    message(FATAL_ERROR "libblink.so does not export ${name}")
  endif()
endforeach()
# The library runs under plcctl as the shipped one does: traced and forced
# by the names of its variables file, of any type.
if(PLCCTL)
  execute_process(COMMAND ${PLCCTL} run --lib ${WORK}/libblink.so --cycles 3 --format csv
                          --force LINE.BLINK0.SPEED=2.25 --trace PLANT.COUNT --trace LINE.BLINK0.SPEED
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0 OR NOT out MATCHES "tick,PLANT.COUNT,LINE.BLINK0.SPEED\n1,1,2.25\n2,2,2.25\n3,3,2.25\n")
    message(FATAL_ERROR "plcctl on libblink.so exited ${code}:\n${out}${err}")
  endif()
endif()
message(STATUS "plcc command checks passed")
