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

# plc_run(NAME EXIT zero|nonzero|<code> [OUTPUT re] [STDOUT re] [STDERR re]
#         [REJECT_STDOUT re] [STDOUT_FILE file] ARGS ...): plc_expect with
# checks on each stream alone, an exact exit code, or standard output sent
# to a file.
function(plc_run name)
  cmake_parse_arguments(PARSE_ARGV 1 run "" "EXIT;OUTPUT;STDOUT;STDERR;REJECT_STDOUT;STDOUT_FILE" "ARGS")
  set(defines -DEXPECT_EXIT=${run_EXIT})
  foreach(key OUTPUT STDOUT STDERR REJECT_STDOUT STDOUT_FILE)
    if(DEFINED run_${key})
      if(key STREQUAL "OUTPUT" OR key STREQUAL "STDOUT" OR key STREQUAL "STDERR")
        list(APPEND defines "-DEXPECT_${key}=${run_${key}}")
      else()
        list(APPEND defines "-D${key}=${run_${key}}")
      endif()
    endif()
  endforeach()
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} "-DCOMMAND=${CMAKE_CROSSCOMPILING_EMULATOR};$<TARGET_FILE:plcctl>;${run_ARGS}"
                   ${defines} -P ${CMAKE_SOURCE_DIR}/cmake/run_expect.cmake)
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED platform_runner)
endfunction()

# Runs and traces: the old command line still works; --trace globals traces
# every global.
plc_expect(plcctl.run zero
           "tick +IN0 +IN1 +IN2 .* OUT14\n +[0-9]+ +TRUE +TRUE +FALSE .*stopped after [0-9]+ cycles"
           --cycles 3 --ticktime-ms 5 --trace globals)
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
           "log level INFO  tick [0-9]+  [0-9-]+T[0-9:.]+Z  plcctl: forcing RES0.INSTANCE0.BIT3 = TRUE"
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
# A sync period shorter than the tick re-arms the timer, so the cycles come
# at other than the tick's period: the summary's rate is what the PLC ran,
# its cycles over the run's time. Real clock: native builds only.
if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  add_test(NAME plcctl.sync_shorter_than_tick_rate
           COMMAND ${CMAKE_COMMAND}
                   "-DCOMMAND=$<TARGET_FILE:plcctl>;--sync-period-ms;10;--ticktime-ms;20;--duration;3;--trace;OUT0"
                   -DFILE=${CMAKE_CURRENT_BINARY_DIR}/plcctl_sync_short_summary.json
                   "-DCHECKS=sync.period_ms=10;sync.alignments>=100" -DRATE_OVER_MS=3000
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/check_summary_json.cmake)
  set_tests_properties(plcctl.sync_shorter_than_tick_rate PROPERTIES FIXTURES_REQUIRED platform_runner)
endif()
plc_expect(plcctl.sync zero
           "sync: 4 calibration events and [1-9][0-9]* alignments every 40 ms at phase 25 % \\([1-9][0-9]* re-armed"
           --sync-period-ms 40 --phase 25 --duration 1.2 --trace OUT0)

# JSON lines: every line of standard output is one JSON object, even though
# the library prints its own notices on start-up.
add_test(NAME plcctl.jsonl
         COMMAND ${CMAKE_COMMAND}
                 "-DCOMMAND=${CMAKE_CROSSCOMPILING_EMULATOR};$<TARGET_FILE:plcctl>;--format;jsonl;--log;--force;BIT7=1;--cycles;4;--ticktime-ms;5;--trace;globals"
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
plc_expect(plcctl.help zero
           "Usage: plcctl .*-V,--version.*run .*vars.*Without a command plcctl runs.*terminal it opens the live view until q; piped, or with --cycles or --duration, it\nprints one line per traced cycle"
           --help)
plc_expect(plcctl.run_help zero "Usage: plcctl run .*--force.*--trace.*--sync-period-ms" run --help)
plc_expect(plcctl.vars_help zero "Usage: plcctl vars .*--lib" vars --help)

# Errors a user can make: one clear line and a non-zero exit.
plc_expect(plcctl.missing_library nonzero "cannot load the PLC library 'no-such-library.bin'"
           --library no-such-library.bin)
if(WIN32)
  # The loader's reason in the system's words, with its number.
  plc_expect(plcctl.missing_library_in_words nonzero
             "cannot load the PLC library 'no-such-library.bin': [A-Za-z][^\n]* \\(error 126\\)"
             --library no-such-library.bin)
  plc_run(plcctl.python_on_windows EXIT 1 OUTPUT "plcctl: --python: not available on Windows"
          ARGS --python --cycles 1)
endif()
add_library(plc_not_a_plc SHARED fixtures/not_a_plc.c)
plc_expect(plcctl.missing_symbol nonzero "has no symbol 'startPLC'" --library $<TARGET_FILE:plc_not_a_plc>)
plc_expect(plcctl.unknown_argument nonzero "argument was not expected: --frobnicate" --frobnicate)
plc_expect(plcctl.bad_cycles nonzero "--cycles: 'zero' is not a number" --cycles zero)
plc_expect(plcctl.cycles_and_duration nonzero "--cycles excludes --duration" --cycles 2 --duration 1)
plc_expect(plcctl.phase_without_sync nonzero "--phase requires --sync-period-ms" --phase 10)
plc_expect(plcctl.bad_format nonzero "--format: xml not in \\{table,csv,jsonl\\}" --format xml)
plc_expect(plcctl.unknown_variable nonzero "plcctl: unknown variable 'BIT99' \\(plcctl vars lists them\\)"
           --trace BIT99 --cycles 1)
plc_expect(plcctl.unknown_index nonzero "no variable has debug index 96 \\(0 to 95\\)" --force 96=1 --cycles 1)
plc_expect(plcctl.bad_value nonzero "bad value 'maybe' for RES0.INSTANCE0.BIT5: a BOOL takes TRUE, FALSE"
           --force BIT5=maybe --cycles 1)
plc_expect(plcctl.force_without_value nonzero "--force: takes NAME=VALUE, not 'BIT5'" --force BIT5 --cycles 1)
plc_expect(plcctl.bad_plc_id nonzero "--plc-id: takes pairs of hexadecimal digits, not 'ABC'"
           --plc-id ABC --cycles 1)
# Every malformed value is a malformed command line: exit 2, the option named.
#   name | arguments (commas) | what the message says
set(plc_usage_cases
    "ticktime_word|--ticktime-ms,abc|--ticktime-ms: 'abc' is not a number"
    "duration_word|--duration,soon|--duration: 'soon' is not a number"
    "duration_nan|--duration,nan|--duration: 'nan' is not a number"
    "duration_nan_upper|--duration,NaN|--duration: 'NaN' is not a number"
    "duration_inf|--duration,inf|--duration: 'inf' is not a finite number"
    "duration_negative|--duration,-1|--duration: Value -1 not in range"
    "duration_zero|--duration,0|--duration: Value 0 not in range"
    "python_timeout_nan|--python-timeout,nan|--python-timeout: 'nan' is not a number"
    "phase_word|--sync-period-ms,20,--phase,half|--phase: 'half' is not a number"
    "priority_range|--rt-priority,100|--rt-priority: Value 100 not in range 0 to 99"
    "plc_id_odd|--plc-id,ABC|--plc-id: takes pairs of hexadecimal digits"
    "plc_id_not_hex|--plc-id,0g|--plc-id: takes pairs of hexadecimal digits, not '0g'"
    "force_no_name|--force,=1|--force: takes NAME=VALUE, not '=1'"
    "force_no_equals|--force,BIT5|--force: takes NAME=VALUE"
    "python_timeout|--python-timeout,0|--python-timeout: Value 0 not in range"
    "summary_kind|--summary,xml|--summary: takes text, json or json:FILE, not 'xml'"
    "format|--format,xml|--format: xml not in")
foreach(case IN LISTS plc_usage_cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 case_name)
  list(GET fields 1 case_args)
  list(GET fields 2 case_regex)
  string(REPLACE "," ";" case_args "${case_args}")
  plc_run(plcctl.usage.${case_name} EXIT 2 OUTPUT "${case_regex}.*\\(try --help\\)" ARGS ${case_args} --cycles 1)
endforeach()
plc_expect(plcctl.variables_directory nonzero "the variables file '${fixtures}' is a directory"
           --variables ${fixtures} --cycles 1)
# A bound cell shows the force, but the program writes what it points at.
plc_expect(plcctl.force_bound_note zero
           "note: RES0.INSTANCE1.OUT5 is bound to another variable, which the program writes through it each cycle"
           --force INSTANCE1.OUT5=1 --trace OUT5 --cycles 2 --ticktime-ms 5)

# Standard output holds data alone, and a write error on it is a failure.
if(NOT WIN32)
  plc_run(plcctl.write_error EXIT 1 STDOUT_FILE /dev/full
          OUTPUT "cannot write to standard output: No space left on device"
          ARGS --cycles 3 --ticktime-ms 5 --trace OUT0)
endif()
# The log in the chosen format, never between the data rows: CSV records on
# standard error, log lines on standard error in the table format.
plc_run(plcctl.log_csv EXIT zero
        STDOUT "^tick,CONFIG0.OUT3\n([0-9]+,(TRUE|FALSE)\n)+$"
        STDERR "level,tick,time,message\n(.*\n)*INFO,[0-9]+,[0-9-]+T[0-9:.]+Z,plcctl: forcing RES0.INSTANCE0.BIT3 = TRUE\n"
        ARGS --format csv --log --force BIT3=1 --trace OUT3 --cycles 3 --ticktime-ms 5)
plc_run(plcctl.log_table EXIT zero
        STDOUT "^ +tick +OUT3\n( +[0-9]+ +(TRUE|FALSE)\n)+$"
        STDERR "log level INFO  tick [0-9]+  [0-9-]+T[0-9:.]+Z  plcctl: forcing RES0.INSTANCE0.BIT3 = TRUE"
        ARGS --log --force BIT3=1 --trace OUT3 --cycles 3 --ticktime-ms 5)
# The rate is the PLC's: with a 5 ms tick never more than 200 cycles/s, even
# for a run of one traced cycle.
plc_run(plcctl.one_cycle_rate EXIT zero
        STDERR "stopped after [0-9]+ cycles, counting the final one run while stopping\nplcctl: cycle rate (200\\.0|1[0-9][0-9]\\.[0-9]|[1-9]?[0-9]\\.[0-9]) cycles/s \\(tick 5 ms"
        ARGS --cycles 1 --ticktime-ms 5 --trace OUT0)
foreach(flag --version -V)
  plc_expect(plcctl.version${flag} zero
             "^plcctl [0-9]+\\.[0-9]+\\.[0-9]+\nlibrary [^\n]*plcapp[^\n]* [0-9]+\\.[0-9]+\\.[0-9]+\n$" ${flag})
endforeach()
plc_expect(plcctl.version_without_library nonzero "^plcctl [0-9.]+\n.*cannot load the PLC library 'nowhere.so'"
           --lib nowhere.so --version)
# The machine-readable summary: the cycle statistics, the sync figures.
add_test(NAME plcctl.summary_json
         COMMAND ${CMAKE_COMMAND}
                 "-DCOMMAND=${CMAKE_CROSSCOMPILING_EMULATOR};$<TARGET_FILE:plcctl>;--sync-period-ms;20;--duration;0.6;--ticktime-ms;5;--trace;OUT0"
                 -DFILE=${CMAKE_CURRENT_BINARY_DIR}/plcctl_summary.json
                 "-DCHECKS=cycles>=20;cycles_per_s>=100;tick_ns=5000000;cycle_statistics.cycles>=20;cycle_statistics.latency_ns.max>=1;cycle_statistics.latency_ns.p50_under>=1024;cycle_statistics.latency_ns.p99_under>=1024;cycle_statistics.exec_ns.max>=1;cycle_statistics.histogram.0.to_ns>=1024;cycle_statistics.histogram.0.cycles>=1;sync.period_ms=20;sync.calibrations=4;sync.alignments>=1;traced>=20"
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/check_summary_json.cmake)
set_tests_properties(plcctl.summary_json PROPERTIES FIXTURES_REQUIRED platform_runner)
# The services' figures in it are numbers by name, with the address; never the web token.
if(PLC_HAVE_MODBUS AND PLC_HAVE_WEB)
  add_test(NAME plcctl.summary_json_services
           COMMAND ${CMAKE_COMMAND}
                   "-DCOMMAND=${CMAKE_CROSSCOMPILING_EMULATOR};$<TARGET_FILE:plcctl>;--modbus;0;--web;0;--cycles;5;--ticktime-ms;5;--trace;OUT0"
                   -DFILE=${CMAKE_CURRENT_BINARY_DIR}/plcctl_services_summary.json
                   "-DCHECKS=services.modbus.address~^127[.]0[.]0[.]1:[1-9][0-9]*$;services.modbus.requests=0;services.modbus.connections=0;services.modbus.exceptions=0;services.web.address~^http://127[.]0[.]0[.]1:[1-9][0-9]*/$;services.web.requests=0;services.web.writes_applied=0"
                   "-DREJECT=token|[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]"
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/check_summary_json.cmake)
  set_tests_properties(plcctl.summary_json_services PROPERTIES FIXTURES_REQUIRED platform_runner)
endif()
# --summary json writes it as the last line of standard error.
plc_run(plcctl.summary_json_stderr EXIT zero
        STDERR "\n\\{[^\n]*\"cycles\":[1-9][0-9]*,[^\n]*\"library\":\"[^\n]*\\}\n$"
        ARGS --summary json --cycles 2 --ticktime-ms 5 --trace OUT0)
# --low-latency holds the latency file or says why not, and runs on.
plc_expect(plcctl.low_latency zero
           "(holding /dev/cpu_dma_latency at 0 while the PLC runs|no low-latency hold \\([^)]+\\); carrying on without it).*stopped after"
           --low-latency --cycles 2 --ticktime-ms 5 --trace OUT0)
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
# A variable renamed in the file is found out through the library's debug
# table: its cell is another global's, lies in another owner, or is bound
# where the file says value.   name | lines (&) | changed to (&) | message
set(plc_edited_cases
    "global_swapped|5,CONFIG0.IN5,value,BOOL&6,CONFIG0.IN6,value,BOOL|5,CONFIG0.IN6,value,BOOL&6,CONFIG0.IN5,value,BOOL|debug index 5 is not CONFIG0.IN6 \\(the library's cell there lies in CONFIG0__IN5, not in CONFIG0__IN6\\)"
    "other_owner|36,RES0.INSTANCE0.BIT5,value,BOOL|36,RES0.INSTANCE1.BIT5,value,BOOL|debug index 36 is not RES0.INSTANCE1.BIT5 \\(the library's cell there lies in RES0__INSTANCE0, not in RES0__INSTANCE1\\)"
    "member_to_global|16,CONFIG0.OUT0,value,BOOL&31,RES0.INSTANCE0.BIT0,value,BOOL|16,RES0.INSTANCE0.BIT0,value,BOOL&31,CONFIG0.OUT0,value,BOOL|debug index 16 is not RES0.INSTANCE0.BIT0 \\(the library's cell there lies in CONFIG0__OUT0, not in RES0__INSTANCE0\\)"
    "bound_as_value|48,RES0.INSTANCE0.IN0,bound,BOOL|48,RES0.INSTANCE0.IN0,value,BOOL|debug index 48 is not RES0.INSTANCE0.IN0 \\(the library's cell there is bound, the file says value\\)")
foreach(case IN LISTS plc_edited_cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 case_name)
  list(GET fields 1 case_from)
  list(GET fields 2 case_to)
  list(GET fields 3 case_regex)
  string(REPLACE "&" ";" case_from "${case_from}")
  string(REPLACE "&" ";" case_to "${case_to}")
  add_test(NAME plcctl.edited_variables.${case_name}
           COMMAND ${CMAKE_COMMAND} "-DPLCCTL=${CMAKE_CROSSCOMPILING_EMULATOR};$<TARGET_FILE:plcctl>"
                   -DVARIABLES=${PLC_VARIABLES_FILE} "-DFROM=${case_from}" "-DTO=${case_to}"
                   -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/edited_variables_${case_name}.csv
                   "-DEXPECT_OUTPUT=does not match the library .*: ${case_regex}"
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/check_edited_variables.cmake)
  set_tests_properties(plcctl.edited_variables.${case_name} PROPERTIES FIXTURES_REQUIRED platform_runner)
endforeach()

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

# --modbus: the map, the option's errors, and the server with real clients
# on loopback ports the system picks (--modbus 0), so parallel tests never
# collide. Without libmodbus the option says it is not available.
if(PLC_HAVE_MODBUS)
  plc_expect(plcctl.vars_modbus zero
             "discrete input +0 +CONFIG0.IN0 .*discrete input +30 +CONFIG0.OUT14 .*coil +5 +RES0.INSTANCE0.BIT5 .*coil +100..116 .*input register +0 +tick, low word.*holding register +0 "
             vars --modbus)
  plc_expect(plcctl.modbus_bad_port nonzero "--modbus: takes \\[ADDR:\\]PORT with a port of 0 to 65535, not '70000'"
             --modbus 70000)
  plc_expect(plcctl.modbus_bad_address nonzero "--modbus: 'plc.local' is not an IPv4 address" --modbus plc.local:1502)
  plc_expect(plcctl.modbus_read_only_alone nonzero "--modbus-read-only requires --modbus" --modbus-read-only)
  # An address beyond loopback is warned about; this one (a documentation
  # network) is on no interface, so nothing is ever exposed.
  plc_expect(plcctl.modbus_other_address nonzero
             "modbus: warning: 192.0.2.1 is reachable from other machines; every client that reaches it can drive the PLC's inputs\n.*plcctl: modbus: cannot listen on 192.0.2.1:0: "
             --modbus 192.0.2.1:0 --cycles 2 --ticktime-ms 5)
  find_program(PLC_MBPOLL mbpoll)
  if(PLC_MBPOLL)
    add_test(NAME plcctl.modbus_mbpoll
             COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/modbus/mbpoll_test.sh $<TARGET_FILE:plcctl>)
    set_tests_properties(plcctl.modbus_mbpoll PROPERTIES TIMEOUT 90)
  endif()
  # The system's own interpreter, where Debian's python3-pymodbus lives.
  find_program(PLC_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(PLC_SYSTEM_PYTHON)
    execute_process(COMMAND ${PLC_SYSTEM_PYTHON} -c "import pymodbus.client" RESULT_VARIABLE plc_no_pymodbus
                    OUTPUT_QUIET ERROR_QUIET)
    if(plc_no_pymodbus EQUAL 0)
      add_test(NAME plcctl.modbus_clients
               COMMAND ${PLC_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/modbus/clients_test.py $<TARGET_FILE:plcctl>)
      set_tests_properties(plcctl.modbus_clients PROPERTIES TIMEOUT 180)
      add_test(NAME plcctl.modbus_writes
               COMMAND ${PLC_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/modbus/writes_test.py $<TARGET_FILE:plcctl>)
      set_tests_properties(plcctl.modbus_writes PROPERTIES TIMEOUT 180)
      # Each attack against a fresh plcctl while a good client polls; the
      # figures for BENCHMARKS.md come from its table.
      add_test(NAME plcctl.modbus_attacks
               COMMAND ${PLC_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/modbus/attack_test.py $<TARGET_FILE:plcctl>)
      set_tests_properties(plcctl.modbus_attacks PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
    endif()
    add_test(NAME plcctl.modbus_malformed
             COMMAND ${PLC_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/modbus/malformed_test.py $<TARGET_FILE:plcctl>)
    set_tests_properties(plcctl.modbus_malformed PROPERTIES TIMEOUT 180)
  endif()
  # 2 s in CI, correctness only; BENCHMARKS.md has the 10 s figures.
  add_test(NAME plcctl.modbus_load
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/modbus/load_test.sh $<TARGET_FILE:plcctl>
                   $<TARGET_FILE:plc-modbus-load> 2)
  set_tests_properties(plcctl.modbus_load PROPERTIES TIMEOUT 120)
else()
  plc_expect(plcctl.modbus_unavailable nonzero "--modbus: not available in this build of plcctl" --modbus 1502)
endif()

if(NOT WIN32)
  # The shell and web tests start plcctl by one path; a cross build gives them a
  # launcher that runs it under the emulator (signals reach it through it).
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "' '" plc_emulator_words)
    set(plc_plcctl_command ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/plcctl-emulated)  # beside plcctl
    file(WRITE ${plc_plcctl_command}
         "#!/bin/sh
exec '${plc_emulator_words}' '${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/plcctl' \"$@\"
")
    file(CHMOD ${plc_plcctl_command} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  else()
    set(plc_plcctl_command $<TARGET_FILE:plcctl>)
  endif()
  # Under a service manager: the notify protocol on a socket of the test's
  # own, and the journal's priorities on standard error.
  find_program(PLC_SERVICE_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(PLC_SERVICE_PYTHON)
    add_test(NAME plcctl.service_notify
             COMMAND ${PLC_SERVICE_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/service/notify_test.py ${plc_plcctl_command}
                     $<TARGET_FILE:plcapp> $<TARGET_FILE:plcapp_watchdog_test>)
    set_tests_properties(plcctl.service_notify PROPERTIES TIMEOUT 180)
    # SIGHUP with a config file: its forces applied anew, the PLC running on.
    add_test(NAME plcctl.service_reload
             COMMAND ${PLC_SERVICE_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/service/reload_test.py ${plc_plcctl_command})
    set_tests_properties(plcctl.service_reload PROPERTIES TIMEOUT 120)
  endif()
  if(NOT WIN32)
    add_test(NAME plcctl.service_unit
             COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/service/unit_test.sh ${CMAKE_SOURCE_DIR}/cmake/systemd/plcctl.service.in
                     ${plc_plcctl_command} ${CMAKE_SOURCE_DIR}/cmake/systemd/plcctl.conf
                     ${CMAKE_BINARY_DIR}/man/plcctl.1.gz)
    set_tests_properties(plcctl.service_unit PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
  endif()
  # Ctrl-C, SIGTERM and SIGHUP stop the PLC cleanly with exit 0.
  add_test(NAME plcctl.signals COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/plcctl_signal_test.sh ${plc_plcctl_command})
  add_test(NAME plcctl.completion
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/plcctl_completion_test.sh
                   ${CMAKE_SOURCE_DIR}/host/completion/plcctl ${plc_plcctl_command})
  add_test(NAME plcctl.realtime
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/plcctl_realtime_test.sh ${plc_plcctl_command})
  # The live view in a real terminal, wherever tmux is installed.
  find_program(PLC_TMUX tmux)
  if(PLC_TMUX)
    add_test(NAME plcctl.terminals
             COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/plcctl_terminal_test.sh ${plc_plcctl_command})
    set_tests_properties(plcctl.terminals PROPERTIES TIMEOUT 90)
    add_test(NAME plcctl.live_view
             COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/plcctl_live_view_test.sh ${plc_plcctl_command})
    set_tests_properties(plcctl.live_view PROPERTIES TIMEOUT 90)
    if(PLC_HAVE_WEB AND PLC_HAVE_MODBUS)
      add_test(NAME plcctl.live_view_services
               COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/plcctl_live_services_test.sh ${plc_plcctl_command})
      set_tests_properties(plcctl.live_view_services PROPERTIES TIMEOUT 90)
    endif()
  endif()
endif()

# plcctl's parts on their own: variables file, log reader, output, the
# binding, the debugger client's buffers, the live view's layout and keys,
# the run's shared state.
plc_add_gtest(plc_host_tests LINK plc_host_parts
              SOURCES host_test.cpp iec_value_test.cpp plc_binding_test.cpp debug_client_test.cpp live_layout_test.cpp
                      run_monitor_test.cpp modbus_map_test.cpp web_listen_test.cpp force_list_test.cpp
                      service_notify_test.cpp)
add_dependencies(plc_host_tests plcapp plcapp_variables)
if(PLC_HAVE_PYTHON)
  plc_add_gtest(plc_python_server_tests NO_RUNNER LINK PkgConfig::PLC_PYTHON
                SOURCES python_server_test.cpp ${CMAKE_SOURCE_DIR}/host/python_server_cpython.cpp)
  target_include_directories(plc_python_server_tests PRIVATE ${CMAKE_SOURCE_DIR})
endif()

# --python end to end, on the test application whose Python blocks make
# requests "<base>+<n>" and check each answer: plcctl answers all 80 of them,
# and the application's LOGGER logs the answers EVAL0 collected, 100000 to
# 100019. Deferred to the end of this folder, where the test application is
# defined.
function(plc_plcctl_python_test)
  if(TARGET plcapp_pyblocks_test AND PLC_HAVE_PYTHON)
    plc_expect(plcctl.python zero
               "log level INFO  tick [0-9]+  [^ ]+  100000\n.*log level INFO  tick [0-9]+  [^ ]+  100019\n.*python: 80 requests answered"
               --lib $<TARGET_FILE:plcapp_pyblocks_test> --python --log --trace OUT0 --duration 4
               --ticktime-ms 2)
    # Its counts in the summary.
    add_test(NAME plcctl.python_summary
             COMMAND ${CMAKE_COMMAND}
                     "-DCOMMAND=${CMAKE_CROSSCOMPILING_EMULATOR};$<TARGET_FILE:plcctl>;--lib;$<TARGET_FILE:plcapp_pyblocks_test>;--python;--trace;OUT0;--duration;4;--ticktime-ms;2"
                     -DFILE=${CMAKE_CURRENT_BINARY_DIR}/plcctl_python_summary.json
                     "-DCHECKS=python.answered=80;python.timed_out=0;python.timeout_s=5"
                     -P ${CMAKE_CURRENT_SOURCE_DIR}/check_summary_json.cmake)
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
# A CPU the machine lacks is named with the ones it has (never by the
# library's error number), and the PLC runs on any CPU.
plc_run(plcctl.cpu_refused EXIT 0
        OUTPUT "plcctl: --cpu 1023: CPU 1023 does not exist \\(this machine has CPUs? [0-9][-,0-9]*\\); the PLC runs on any CPU\n.*stopped after [0-9]+ cycles.*cycle thread: [^\n]*on any CPU"
        REJECT_STDOUT "refused, error"
        ARGS --cpu 1023 --cycles 3 --ticktime-ms 5 --trace OUT0)
# The summary says what the cycle thread runs under, as the system applied it.
if(WIN32)
  plc_expect(plcctl.cycle_thread_applied zero
             "cycle thread: asked for normal priority on CPU 0 \\(the system does not show what it applied\\)"
             --cpu 0 --cycles 3 --ticktime-ms 5 --trace OUT0)
elseif(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  plc_expect(plcctl.cycle_thread_applied zero "cycle thread: normal priority \\(SCHED_OTHER\\), on CPU 0\n"
             --cpu 0 --cycles 3 --ticktime-ms 5 --trace OUT0)
  plc_expect(plcctl.cycle_thread_any_cpu zero "cycle thread: normal priority \\(SCHED_OTHER\\), on any CPU \\([0-9]"
             --cycles 3 --ticktime-ms 5 --trace OUT0)
  # Root gets the real-time policy; a process that may not is told so and runs at normal priority.
  plc_expect(plcctl.cycle_thread_realtime zero
             "(cycle thread: SCHED_FIFO priority 10, on CPU 0\n|--rt-priority 10 refused: .*cycle thread: normal priority \\(SCHED_OTHER\\), on CPU 0\n)"
             --rt-priority 10 --cpu 0 --cycles 3 --ticktime-ms 5 --trace OUT0)
  add_test(NAME plcctl.cycle_thread_json
           COMMAND ${CMAKE_COMMAND}
                   "-DCOMMAND=$<TARGET_FILE:plcctl>;--cpu;0;--cycles;3;--ticktime-ms;5;--trace;OUT0"
                   -DFILE=${CMAKE_CURRENT_BINARY_DIR}/plcctl_cycle_thread.json
                   "-DCHECKS=cycle_thread.cpus.0=0;cycle_thread.priority=0"
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/check_summary_json.cmake)
  set_tests_properties(plcctl.cycle_thread_json PROPERTIES FIXTURES_REQUIRED platform_runner)
endif()
plc_expect(plcctl.bad_cpu nonzero "--cpu: Value 1024 not in range -1 to 1023" --cpu 1024)
# Locking the host's memory: Linux only (CI runs as root, so no limit bites).
if(WIN32)
  plc_expect(plcctl.mlock nonzero "--mlock: locking the process's memory is not available on Windows"
             --mlock --cycles 3 --ticktime-ms 5)
else()
  plc_expect(plcctl.mlock zero "stopped after [0-9]+ cycles" --mlock --cycles 3 --ticktime-ms 5)
endif()

# scripts/run.sh, in the tree it builds: standard output is plcctl's data
# alone, the build's own messages go to standard error.
if(CMAKE_BINARY_DIR STREQUAL "${CMAKE_SOURCE_DIR}/build/default")
  add_test(NAME plcctl.run_script
           COMMAND ${CMAKE_COMMAND}
                   "-DCOMMAND=bash;${CMAKE_SOURCE_DIR}/scripts/run.sh;run;--format;csv;--cycles;2;--trace;OUT0;--ticktime-ms;5"
                   -DEXPECT_EXIT=zero "-DEXPECT_STDOUT=^tick,CONFIG0.OUT0\n[0-9]+,TRUE\n[0-9]+,TRUE\n$"
                   "-DEXPECT_STDERR=ninja: "
                   -P ${CMAKE_SOURCE_DIR}/cmake/run_expect.cmake)
  set_tests_properties(plcctl.run_script PROPERTIES FIXTURES_REQUIRED platform_runner)
endif()

# Quiet by default: off a terminal no row per cycle unless --trace names
# something, and none at all with --quiet; the closing summary stays.
plc_run(plcctl.quiet_by_default EXIT 0 REJECT_STDOUT "." STDERR "stopped after [0-9]+ cycles"
        ARGS --cycles 3 --ticktime-ms 5)
plc_run(plcctl.quiet_with_trace EXIT 0 REJECT_STDOUT "." STDERR "stopped after [0-9]+ cycles.*3 cycles traced"
        ARGS --quiet --trace OUT0 --cycles 3 --ticktime-ms 5)

# The task watchdog (the test application plcapp_watchdog_test): BIT14 makes
# every cycle run 30 ms, BIT15 makes the tenth spin for ever.
plc_run(plcctl.watchdog_stop EXIT 3
        STDERR "watchdog: the cycle of tick [0-9]+ .*action stop.*tripped and stopped the PLC.*watchdog: 1 overruns, 1 trips, longest execution 3[0-9][.][0-9]+ ms \\(limit 10 ms x 1\\), tripped"
        ARGS --lib $<TARGET_FILE:plcapp_watchdog_test> --watchdog-ms 10 --on-watchdog stop --force BIT14=1
             --log --duration 20 --ticktime-ms 50)
plc_run(plcctl.watchdog_log EXIT 0
        STDERR "action log.*watchdog: [2-9][0-9]* overruns, [1-9][0-9]* trips.*running"
        ARGS --lib $<TARGET_FILE:plcapp_watchdog_test> --watchdog-ms 10 --watchdog-sensitivity 2 --force BIT14=1
             --log --duration 1 --ticktime-ms 50)
plc_run(plcctl.watchdog_endless_loop EXIT 4
        STDERR "is still running after .*limit 10000000 ns x 3 = 30000000 ns.*cycle thread is stuck in a cycle and could not be stopped.*stopPLC: the cycle thread is stuck"
        ARGS --lib $<TARGET_FILE:plcapp_watchdog_test> --watchdog-ms 10 --watchdog-sensitivity 3 --force BIT15=1
             --log --duration 1 --ticktime-ms 10)
plc_run(plcctl.watchdog_endless_loop_stop EXIT 3
        STDERR "is still running after .*action stop.*tripped and stopped the PLC.*cycle thread is stuck in a cycle"
        ARGS --lib $<TARGET_FILE:plcapp_watchdog_test> --watchdog-ms 10 --watchdog-sensitivity 3 --on-watchdog stop
             --force BIT15=1 --log --duration 20 --ticktime-ms 10)
plc_expect(plcctl.watchdog_needs_time nonzero "--on-watchdog requires --watchdog-ms" --on-watchdog stop --cycles 1)
plc_expect(plcctl.watchdog_bad_action nonzero "--on-watchdog: halt not in \\{log,stop\\}"
           --watchdog-ms 5 --on-watchdog halt --cycles 1)

# The config file: the options it sets, the command line over it, and bad
# files named with their line and key (exit 2).
set(config_dir ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/config)
plc_run(plcctl.config_full EXIT 0
        STDOUT "^tick,CONFIG0.IN5,CONFIG0.OUT3\n[0-9]+,TRUE,TRUE\n[0-9]+,TRUE,TRUE\n[0-9]+,TRUE,TRUE\n$"
        STDERR "level,tick,time,message\n(CRITICAL|WARNING|INFO|DEBUG),[0-9]+,.*plcctl: forcing RES0.INSTANCE0.BIT5 = TRUE.*\"tick_ns\":5000000.*\"watchdog\":\\{[^}]*\"sensitivity\":2,[^}]*\"time_ns\":4500000"
        ARGS --config ${config_dir}/full.conf)
plc_run(plcctl.config_command_line_wins EXIT 0
        STDOUT "^ +tick +OUT0\n +[0-9]+ +TRUE\n +[0-9]+ +TRUE\n$"
        ARGS run --config ${config_dir}/full.conf --format table --trace OUT0 --cycles 2 --summary text)
plc_run(plcctl.config_after_lib EXIT 0 STDOUT "^ +tick +OUT0\n"
        ARGS --lib $<TARGET_FILE:plcapp> run --config=${config_dir}/full.conf --format table --trace OUT0)
foreach(case
    "unknown_key@unknown_key.conf:3: unknown key 'cyclez'"
    "bad_value@bad_value.conf:2: key 'ticktime-ms': --ticktime-ms: Value 0 not in range 1 to 60000"
    "section@section.conf:2: sections are not used"
    "no_equals@no_equals.conf:2: not a key = value line: 'log'"
    "bad_flag@bad_flag.conf:2: key 'log': a flag takes true or false, not 'maybe'"
    "bad_choice@bad_choice.conf:1: key 'on-watchdog': --on-watchdog: halt not in"
    "empty_trace@empty_trace.conf:1: key 'trace': --trace: must not be empty")
  string(FIND "${case}" "@" at)
  string(SUBSTRING "${case}" 0 ${at} case_name)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${case}" ${at} -1 case_message)
  string(REGEX REPLACE "([][().*+?{}|^$])" "\\\\\\1" case_regex "${case_message}")
  string(REGEX MATCH "^[a-z_]+[.]conf" case_file "${case_message}")
  plc_run(plcctl.config_bad_${case_name} EXIT 2 STDERR "plcctl: [^\n]*${case_regex}"
          ARGS --config ${config_dir}/${case_file})
endforeach()
plc_run(plcctl.config_missing EXIT 2 STDERR "plcctl: [^\n]*no_such.conf"
        ARGS --config ${config_dir}/no_such.conf)
