# The build's repeated shapes, one function each.
#
#   plc_link_as_plc_library(<target>)
#       the shipped library's link recipe: Windows DLL without a "lib"
#       prefix; elsewhere only the names cmake/plcapp.map marks are exported
#       and nothing may stay undefined.
#   plc_add_plc_library(<target> RESOURCE <source>)
#       a PLC library built from the core's sources and an application
#       resource of its own in place of application/res0.cpp, linked as the
#       shipped one is; its objects are also <target>_objects, for a test
#       program to link in.
#   plc_add_gtest(<target> SOURCES <files...> [LINK <libraries...>]
#                 [NO_RUNNER])
#       a GoogleTest executable with its tests discovered before they run;
#       each test needs the platform runner (wine) unless NO_RUNNER.
#   plc_add_fuzz(<name> RANDOMS <count>)
#       the fuzz target <name>_fuzz.cpp on the core: its corpus
#       (corpus/<name>) replays as the test fuzz.<name>_replay in every
#       build, followed by <count> pseudo-random inputs; with PLC_FUZZ the
#       libFuzzer binary plc_<name>_fuzz is built too.

function(plc_link_as_plc_library target)
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "")
  else()
    # Only the C names we mark are exported; inline C++ from the standard
    # headers stays inside.
    target_link_options(${target} PRIVATE "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/plcapp.map"
                                          -Wl,--no-undefined)
  endif()
endfunction()

function(plc_add_plc_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "RESOURCE" "")
  get_target_property(core_sources plc_core SOURCES)
  set(sources "")
  foreach(source IN LISTS core_sources)
    if(source MATCHES "application/res0\\.cpp$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${source}" AND NOT source MATCHES "^\\$<")
      set(source ${PROJECT_SOURCE_DIR}/${source})
    endif()
    list(APPEND sources "${source}")
  endforeach()
  # The objects on their own too, for a test program to link in.
  add_library(${target}_objects OBJECT ${sources} ${arg_RESOURCE})
  target_include_directories(${target}_objects PUBLIC $<TARGET_PROPERTY:plc_core,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(${target}_objects PUBLIC $<TARGET_PROPERTY:plc_core,INTERFACE_COMPILE_DEFINITIONS>)
  target_link_libraries(${target}_objects PUBLIC $<TARGET_PROPERTY:plc_core,INTERFACE_LINK_LIBRARIES>)
  add_library(${target} SHARED $<TARGET_OBJECTS:${target}_objects>)
  target_link_libraries(${target} PRIVATE ${target}_objects)
  plc_link_as_plc_library(${target})
endfunction()

function(plc_add_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_RUNNER" "" "SOURCES;LINK")
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_LINK} GTest::gtest_main)
  if(WIN32)
    # Ends the program only once every thread it started has started.
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/started_threads_win32.cpp)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  endif()
  if(arg_NO_RUNNER)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES FIXTURES_REQUIRED platform_runner)
  endif()
endfunction()

function(plc_add_fuzz name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "RANDOMS" "")
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${name}_fuzz.cpp)
  add_executable(plc_${name}_fuzz_replay ${source} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(plc_${name}_fuzz_replay PRIVATE plc_core)
  if(PLC_FUZZ)
    target_link_options(plc_${name}_fuzz_replay PRIVATE -fsanitize=fuzzer-no-link -latomic)
  endif()
  add_test(NAME fuzz.${name}_replay
           COMMAND plc_${name}_fuzz_replay ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name} ${arg_RANDOMS})
  set_tests_properties(fuzz.${name}_replay PROPERTIES FIXTURES_REQUIRED platform_runner
                       PASS_REGULAR_EXPRESSION "random inputs passed")
  if(PLC_FUZZ)
    add_executable(plc_${name}_fuzz ${source})
    target_link_libraries(plc_${name}_fuzz PRIVATE plc_core)
    target_compile_options(plc_${name}_fuzz PRIVATE -fsanitize=fuzzer)
    # clang calls out for the 8-byte atomic of the cycle time stamp.
    target_link_options(plc_${name}_fuzz PRIVATE -fsanitize=fuzzer -latomic)
  endif()
endfunction()
