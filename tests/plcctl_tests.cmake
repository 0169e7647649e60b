# plcctl's tests: it is run as a user runs it and its exit code and output
# are checked. Included from tests/CMakeLists.txt.

# plc_expect(NAME zero|nonzero REGEX ARGS...): plcctl ARGS exits as said and
# its output (standard output and error together) matches REGEX.
function(plc_expect name expect_exit regex)
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} "-DCOMMAND=${CMAKE_CROSSCOMPILING_EMULATOR};$<TARGET_FILE:plcctl>;${ARGN}"
                   -DEXPECT_EXIT=${expect_exit} "-DEXPECT_OUTPUT=${regex}"
                   -P ${CMAKE_SOURCE_DIR}/cmake/run_expect.cmake)
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED platform_runner)
endfunction()
set(fixtures ${CMAKE_CURRENT_SOURCE_DIR}/fixtures)

# Runs and traces: the old command line still works and traces the globals.
plc_expect(plcctl.run zero
           "tick +IN0 +IN1 +IN2 .* OUT14\n +[0-9]+ +TRUE +TRUE +FALSE .*stopped after [0-9]+ cycles"
           --cycles 3 --ticktime-ms 5)
plc_expect(plcctl.run_command zero "tick,CONFIG0.OUT0,CONFIG0.IN1\n[0-9]+,TRUE,TRUE\n[0-9]+,TRUE,TRUE\n"
           run --lib $<TARGET_FILE:plcapp> --format csv --trace 16 --trace in1 --cycles 2)
# --lib, taken by every command, may also come before the command's name.
plc_expect(plcctl.lib_before_command zero "^index,name,kind,type\n0,CONFIG0.IN0,"
           --lib $<TARGET_FILE:plcapp> vars --format csv)
plc_expect(plcctl.duration zero "stopped after [0-9]+ cycles" run --duration 0.3 --ticktime-ms 10)
# Forcing INSTANCE0's BIT5 sets IN5, which INSTANCE1 copies to OUT5.
plc_expect(plcctl.force_bit5 zero "tick +OUT5 +IN5\n( +[0-9]+ +TRUE +TRUE\n)+ *[^ 0-9]"
           --force BIT5=1 --trace OUT5 --trace IN5 --cycles 3 --ticktime-ms 5)
# The README's main command, as a user runs it (in a cross build, under the
# emulator): every traced row has BIT5, IN5 and OUT5 TRUE.
plc_expect(plcctl.readme_main_command zero
           "tick +INSTANCE0.BIT5 +IN5 +OUT5\n( +[0-9]+ +TRUE +TRUE +TRUE\n)+.*stopped after [1-9][0-9]* cycles"
           run --force BIT5=1 --trace BIT5 --trace IN5 --trace OUT5 --duration 3)
# BIT0 is inverted into IN0: forcing it TRUE turns OUT0 FALSE.
plc_expect(plcctl.force_bit0 zero "tick +OUT0\n( +[0-9]+ +FALSE\n)+ *[^ 0-9]"
           --force RES0.INSTANCE0.BIT0=TRUE --trace OUT0 --cycles 3 --ticktime-ms 5)
# A forced global holds against the program that writes it; by debug index.
plc_expect(plcctl.force_global zero "tick +IN2 +OUT2\n( +[0-9]+ +TRUE +TRUE\n)+ *[^ 0-9]"
           --force 2=on --trace in2 --trace out2 --cycles 3 --ticktime-ms 5)
# The log: plcctl's own notes about forcing arrive with level, tick and time.
plc_expect(plcctl.log zero
           "log level 2  tick [0-9]+  [0-9-]+T[0-9:.]+Z  plcctl: forcing RES0.INSTANCE0.BIT3 = TRUE"
           --log --force BIT3=1 --trace OUT3 --cycles 3 --ticktime-ms 5)
plc_expect(plcctl.plc_id zero "stopped after [0-9]+ cycles" --plc-id 0a1B2c3D --cycles 2 --ticktime-ms 5)
# Tick alignment from a sync clock in the host: calibrates, aligns, reports.
# A sync clock of the tick's own period, at phase 0 (ticks on the sync
# events) and at 100 (the same place): the plain rate, 50 cycles/s +-2 %.
# A real-clock rate: native plain builds only; the sanitizers' slowed
# threads and wine's timers stretch the sync source's own wake-ups.
if(NOT PLC_SANITIZE AND NOT WIN32)
foreach(phase 0 100)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # Under qemu-user the wake-ups come late enough to miss whole ticks.
    add_test(NAME plcctl.sync_one_tick_phase_${phase}
             COMMAND sh -c "echo 'SKIP: a real-clock rate, which the emulator cannot hold'; exit 77")
    set_tests_properties(plcctl.sync_one_tick_phase_${phase} PROPERTIES SKIP_RETURN_CODE 77)
    continue()
  endif()
  plc_expect(plcctl.sync_one_tick_phase_${phase} zero
             "alignments every 20 ms at phase ${phase} % .*; (49[.][0-9]|50[.][0-9]|51[.]0) cycles/s while aligned"
             --sync-period-ms 20 --phase ${phase} --duration 3)
  # Alone, so that the suite's other tests do not load the machine under it.
  set_tests_properties(plcctl.sync_one_tick_phase_${phase} PROPERTIES RUN_SERIAL TRUE)
endforeach()
endif()
plc_expect(plcctl.sync zero
           "sync: 4 calibration events and [1-9][0-9]* alignments every 40 ms at phase 25 % \\([1-9][0-9]* re-armed"
           --sync-period-ms 40 --phase 25 --duration 1.2 --trace OUT0)

# JSON lines: every line of standard output is one JSON object, even though
# the library prints its own notices on start-up.
add_test(NAME plcctl.jsonl
         COMMAND ${CMAKE_COMMAND}
                 "-DCOMMAND=${CMAKE_CROSSCOMPILING_EMULATOR};$<TARGET_FILE:plcctl>;--format;jsonl;--log;--force;BIT7=1;--cycles;4;--ticktime-ms;5"
                 -DMIN_LINES=4 "-DEXPECT_OUTPUT=\"CONFIG0.OUT7\":true"
                 -P ${CMAKE_SOURCE_DIR}/cmake/check_jsonl.cmake)
set_tests_properties(plcctl.jsonl PROPERTIES FIXTURES_REQUIRED platform_runner)

# The variables.
plc_expect(plcctl.vars zero
           "index +name +kind +type\n +0 +CONFIG0.IN0 +value +BOOL\n.* 36 +RES0.INSTANCE0.BIT5 +value +BOOL\n.* 95 +RES0.INSTANCE1.OR_OUT +value +BOOL\n$"
           vars)
plc_expect(plcctl.vars_csv zero "^index,name,kind,type\n0,CONFIG0.IN0,value,BOOL\n.*\n48,RES0.INSTANCE0.IN0,bound,BOOL\n"
           vars --format csv)

# Help on every command.
plc_expect(plcctl.help zero "Usage: plcctl .*run .*vars" --help)
plc_expect(plcctl.run_help zero "Usage: plcctl run .*--force.*--trace.*--sync-period-ms" run --help)
plc_expect(plcctl.vars_help zero "Usage: plcctl vars .*--lib" vars --help)

# Errors a user can make: one clear line and a non-zero exit.
plc_expect(plcctl.missing_library nonzero "cannot load the PLC library 'no-such-library.bin'"
           --library no-such-library.bin)
add_library(plc_not_a_plc SHARED fixtures/not_a_plc.c)
plc_expect(plcctl.missing_symbol nonzero "has no symbol 'startPLC'" --library $<TARGET_FILE:plc_not_a_plc>)
plc_expect(plcctl.unknown_argument nonzero "argument was not expected: --frobnicate" --frobnicate)
plc_expect(plcctl.bad_cycles nonzero "--cycles: Value zero not in range 1 to 1000000" --cycles zero)
plc_expect(plcctl.cycles_and_duration nonzero "--cycles excludes --duration" --cycles 2 --duration 1)
plc_expect(plcctl.phase_without_sync nonzero "--phase requires --sync-period-ms" --phase 10)
plc_expect(plcctl.bad_format nonzero "--format: xml not in \\{table,csv,jsonl\\}" --format xml)
plc_expect(plcctl.unknown_variable nonzero "plcctl: unknown variable 'BIT99' \\(plcctl vars lists them\\)"
           --trace BIT99 --cycles 1)
plc_expect(plcctl.unknown_index nonzero "no variable has debug index 96 \\(0 to 95\\)" --force 96=1 --cycles 1)
plc_expect(plcctl.bad_value nonzero "bad value 'maybe' for RES0.INSTANCE0.BIT5: a BOOL takes TRUE, FALSE"
           --force BIT5=maybe --cycles 1)
plc_expect(plcctl.force_without_value nonzero "--force takes NAME=VALUE, not 'BIT5'" --force BIT5 --cycles 1)
plc_expect(plcctl.bad_plc_id nonzero "--plc-id takes pairs of hexadecimal digits, not 'ABC'"
           --plc-id ABC --cycles 1)
plc_expect(plcctl.missing_variables_file nonzero "cannot read the variables file 'no-such-file.csv'"
           --variables no-such-file.csv --cycles 1)
plc_expect(plcctl.malformed_variables_file nonzero "is not valid: line 3: index 2 where 1 was due"
           --variables ${fixtures}/variables_gap.csv --cycles 1)
plc_expect(plcctl.foreign_variables_file nonzero
           "does not match the library .*: it lists CONFIG0.PUMP_ON, which the library does not export \\(no symbol 'CONFIG0__PUMP_ON'\\)"
           --variables ${fixtures}/variables_foreign.csv --cycles 1)
plc_expect(plcctl.short_variables_file nonzero
           "does not match the library .*: the library's debugger knows more variables than the 31 the file lists"
           --variables ${fixtures}/variables_globals_only.csv --cycles 3 --ticktime-ms 5)
# Registrations the debugger refuses, named in words: 1024 trace entries at
# most (plcctl's own probe takes one), 256 forces at most.
set(many_traces "")
foreach(i RANGE 1 1024)
  list(APPEND many_traces --trace OUT1)
endforeach()
plc_expect(plcctl.trace_list_full nonzero
           "the library refused to trace CONFIG0.OUT1: the trace list is full \\(1024 entries"
           ${many_traces} --cycles 1)
set(many_forces "")
foreach(i RANGE 1 257)
  list(APPEND many_forces --force BIT9=1)
endforeach()
plc_expect(plcctl.force_list_full nonzero
           "the library refused to force RES0.INSTANCE0.BIT9: the force list is full \\(256 forces\\)"
           ${many_forces} --cycles 1)

if(NOT WIN32)
  # The shell and web tests start plcctl by one path; a cross build gives them a
  # launcher that runs it under the emulator (signals reach it through it).
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "' '" plc_emulator_words)
    set(plc_plcctl_command ${CMAKE_CURRENT_BINARY_DIR}/plcctl-emulated)
    file(WRITE ${plc_plcctl_command}
         "#!/bin/sh\nexec '${plc_emulator_words}' '${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/plcctl' \"$@\"\n")
    file(CHMOD ${plc_plcctl_command} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  else()
    set(plc_plcctl_command $<TARGET_FILE:plcctl>)
  endif()
  # Ctrl-C and SIGTERM stop the PLC cleanly with exit 0.
  add_test(NAME plcctl.signals COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/plcctl_signal_test.sh ${plc_plcctl_command})
  # The live view in a real terminal, wherever tmux is installed.
  find_program(PLC_TMUX tmux)
  if(PLC_TMUX)
    add_test(NAME plcctl.live_view
             COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/plcctl_live_view_test.sh ${plc_plcctl_command})
    set_tests_properties(plcctl.live_view PROPERTIES TIMEOUT 90)
  endif()
endif()

# plcctl's parts on their own: variables file, log reader, output, the
# binding, the debugger client's buffers, the live view's layout and keys,
# the run's shared state.
add_executable(plc_host_tests host_test.cpp plc_binding_test.cpp debug_client_test.cpp
               live_layout_test.cpp run_monitor_test.cpp web_listen_test.cpp)
target_link_libraries(plc_host_tests PRIVATE plc_host_parts GTest::gtest_main)
add_dependencies(plc_host_tests plcapp plc_variables)
gtest_discover_tests(plc_host_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                     PROPERTIES FIXTURES_REQUIRED platform_runner)
if(PLC_HAVE_PYTHON)
  add_executable(plc_python_server_tests python_server_test.cpp
                 ${CMAKE_SOURCE_DIR}/host/python_server_cpython.cpp)
  target_include_directories(plc_python_server_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(plc_python_server_tests PRIVATE PkgConfig::PLC_PYTHON GTest::gtest_main)
  gtest_discover_tests(plc_python_server_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
endif()

# --python end to end, on the test application whose Python blocks make
# requests "<base>+<n>" and check each answer: plcctl answers all 80 of them,
# and the application's LOGGER logs the answers EVAL0 collected, 100000 to
# 100019. Deferred to the end of this folder, where the test application is
# defined.
function(plc_plcctl_python_test)
  if(TARGET plcapp_pyblocks_test AND PLC_HAVE_PYTHON)
    plc_expect(plcctl.python zero
               "log level 2  tick [0-9]+  [^ ]+  100000\n.*log level 2  tick [0-9]+  [^ ]+  100019\n.*python: 80 requests answered"
               --lib $<TARGET_FILE:plcapp_pyblocks_test> --python --log --trace OUT0 --duration 4
               --ticktime-ms 2)
  endif()
endfunction()
cmake_language(DEFER CALL plc_plcctl_python_test)

# Cycle statistics and the real-time priority request. A priority the system
# refuses is reported by the library and the PLC runs at normal priority.
plc_expect(plcctl.cycle_statistics zero
           "cycle statistics: cycles [1-9][0-9]*, lost ticks [0-9]+; wake-up latency min -?[0-9.]+ us, mean .*, 99 % (under|above) [0-9.]+ us\n.*cycle statistics: execution min"
           --cycles 10 --ticktime-ms 5 --trace OUT0)
plc_expect(plcctl.rt_priority zero "stopped after [0-9]+ cycles" --rt-priority 10 --cycles 3 --ticktime-ms 5)
plc_expect(plcctl.bad_rt_priority nonzero "--rt-priority: Value 100 not in range 0 to 99" --rt-priority 100)

# The cycle thread's CPU: one the machine has runs; one it lacks is reported
# by the library and the PLC runs on any CPU; one out of range is refused.
plc_expect(plcctl.cpu zero "stopped after [0-9]+ cycles" --cpu 0 --cycles 3 --ticktime-ms 5)
plc_expect(plcctl.cpu_refused zero "startPLC cycle CPU 1023 refused, error: 87\n.*stopped after [0-9]+ cycles"
           --cpu 1023 --cycles 3 --ticktime-ms 5)
plc_expect(plcctl.bad_cpu nonzero "--cpu: Value 1024 not in range -1 to 1023" --cpu 1024)
# Locking the host's memory: Linux only (CI runs as root, so no limit bites).
if(WIN32)
  plc_expect(plcctl.mlock nonzero "--mlock: locking the process's memory is not available on Windows"
             --mlock --cycles 3 --ticktime-ms 5)
else()
  plc_expect(plcctl.mlock zero "stopped after [0-9]+ cycles" --mlock --cycles 3 --ticktime-ms 5)
endif()
