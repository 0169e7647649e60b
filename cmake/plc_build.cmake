# The build's repeated shapes, one function each.
#
#   plc_link_as_plc_library(<target>)
#       the shipped library's link recipe: Windows DLL without a "lib"
#       prefix; elsewhere only the names cmake/plcapp.map marks are exported
#       and nothing may stay undefined.
#   plc_add_application(<name> <dir> [HEADER <file>] [SOURCES <files...>])
#       the PLC library lib<name>.so / <name>.dll: the runtime (plc_runtime)
#       and one application, the sources in <dir> (its *.cpp) and SOURCES,
#       with its header (default <dir>/<name>_app.h). Beside it in bin/:
#       <name>-variables.csv; in the build's exports/ folder the library's
#       export list, the runtime's (tests/exports_runtime.txt) followed by
#       the application's part generated from its lists, checked against
#       the built library by the test exports.<name>. <name>_objects links
#       the same objects into a test program.
#   plc_add_st_application(<name> SOURCES <files.st...>)
#       the same from Structured Text: plcc generates the application's
#       folder in the build tree, then plc_add_application builds it.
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

function(plc_add_application name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "HEADER" "SOURCES")
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  endif()
  set(header ${arg_HEADER})
  if(NOT header)
    set(header ${dir}/${name}_app.h)
  endif()
  if(NOT IS_ABSOLUTE "${header}")
    set(header ${CMAKE_CURRENT_SOURCE_DIR}/${header})
  endif()
  file(GLOB app_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_library(${name}_app OBJECT ${app_sources} ${arg_SOURCES})
  target_link_libraries(${name}_app PUBLIC plc_runtime_usage)

  # Every object of the library, for the library itself and for test
  # programs that link the runtime and this application directly.
  add_library(${name}_objects INTERFACE)
  target_sources(${name}_objects INTERFACE $<TARGET_OBJECTS:plc_runtime> $<TARGET_OBJECTS:${name}_app>)
  target_link_libraries(${name}_objects INTERFACE plc_runtime_usage)
  add_dependencies(${name}_objects plc_runtime ${name}_app)

  add_library(${name} SHARED)
  target_link_libraries(${name} PRIVATE ${name}_objects)
  plc_link_as_plc_library(${name})

  # The variables file and the export list, from the application's lists.
  # Only the preprocessor of the compiler that builds the library runs, so
  # the cross build needs no native tool.
  set(variables ${CMAKE_BINARY_DIR}/bin/${name}-variables.csv)
  set(exports ${CMAKE_BINARY_DIR}/exports/${name}-exports.txt)
  set(rows ${CMAKE_BINARY_DIR}/exports/${name}-rows.i)
  get_target_property(runtime_includes plc_runtime_usage INTERFACE_INCLUDE_DIRECTORIES)
  list(TRANSFORM runtime_includes PREPEND -I)
  add_custom_command(
    OUTPUT ${variables} ${exports}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/exports
    COMMAND ${CMAKE_CXX_COMPILER} -E -P -x c++ ${runtime_includes} "-DPLC_APP_HEADER=\"${header}\""
            ${PROJECT_SOURCE_DIR}/cmake/application_rows.h -o ${rows}
    COMMAND ${CMAKE_COMMAND} -DROWS=${rows} -DVARIABLES=${variables} -DEXPORTS=${exports}
            -DRUNTIME_EXPORTS=${PROJECT_SOURCE_DIR}/tests/exports_runtime.txt
            -P ${PROJECT_SOURCE_DIR}/cmake/generate_application_files.cmake
    DEPENDS ${header} ${PROJECT_SOURCE_DIR}/cmake/application_rows.h
            ${PROJECT_SOURCE_DIR}/cmake/generate_application_files.cmake
            ${PROJECT_SOURCE_DIR}/library/application_lists.h ${PROJECT_SOURCE_DIR}/include/plcapp.h
            ${PROJECT_SOURCE_DIR}/include/plc_types.h ${PROJECT_SOURCE_DIR}/tests/exports_runtime.txt
    COMMENT "Generating ${name}-variables.csv and ${name}'s export list"
    VERBATIM)
  add_custom_target(${name}_variables ALL DEPENDS ${variables} ${exports})
  set_target_properties(${name}_variables PROPERTIES PLC_VARIABLES_FILE ${variables} PLC_EXPORTS_FILE ${exports})
  add_dependencies(${name} ${name}_variables)

  # Its export table holds exactly that list (checked on the shipped
  # builds; sanitizers add symbols of their own).
  if(BUILD_TESTING AND NOT PLC_SANITIZE)
    if(WIN32)
      set(tool ${CMAKE_OBJDUMP})
      set(format objdump)
    else()
      set(tool ${CMAKE_NM})
      set(format nm)
    endif()
    add_test(NAME exports.${name}
             COMMAND ${CMAKE_COMMAND} -DTOOL=${tool} -DFORMAT=${format} -DLIBRARY=$<TARGET_FILE:${name}>
                     -DEXPECTED=${exports} -P ${PROJECT_SOURCE_DIR}/cmake/check_exports.cmake)
  endif()
endfunction()

function(plc_add_st_application name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_st)
  set(sources "")
  foreach(source IN LISTS arg_SOURCES)
    if(NOT IS_ABSOLUTE "${source}")
      set(source ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    endif()
    list(APPEND sources ${source})
  endforeach()
  # The source goes one folder down, out of plc_add_application's glob.
  add_custom_command(
    OUTPUT ${dir}/${name}_app.h ${dir}/src/${name}.cpp
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:plcc> generate ${sources} -o ${dir} --name ${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/src
    COMMAND ${CMAKE_COMMAND} -E rename ${dir}/${name}.cpp ${dir}/src/${name}.cpp
    DEPENDS plcc ${sources}
    COMMENT "plcc: ${name} from ${arg_SOURCES}"
    VERBATIM)
  plc_add_application(${name} ${dir} HEADER ${dir}/${name}_app.h SOURCES ${dir}/src/${name}.cpp)
  target_include_directories(${name}_app PUBLIC ${dir})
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
