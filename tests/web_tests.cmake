# The web monitor's tests: the API and its security with a plain HTTP
# client, 20 event streams at a 1 ms tick, and the page in a headless
# chromium. Real clients on loopback, on ports the system picks (--web
# 127.0.0.1:0), each bounded in time. Included from tests/CMakeLists.txt.

plc_expect(plcctl.web_bad_address nonzero "--web: --web takes \\[ADDR:\\]PORT .*not '80800'" --web 80800)
plc_expect(plcctl.web_options_need_web nonzero "--web-read-only requires --web" --web-read-only)
if(NOT PLC_HAVE_WEB)
  plc_expect(plcctl.web_not_built nonzero "--web: this plcctl was built without the web monitor"
             --web 8080 --cycles 1)
  return()
endif()

plc_add_gtest(plc_web_tests SOURCES web_http_test.cpp web_api_rate_test.cpp LINK plc_web)
target_include_directories(plc_web_tests PRIVATE ${CMAKE_SOURCE_DIR})

# The system's interpreter, where Debian's python3-selenium lives.
find_program(PLC_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT PLC_SYSTEM_PYTHON)
  return()
endif()
set(plc_web_tests ${CMAKE_CURRENT_SOURCE_DIR}/web)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/web)
add_test(NAME plcctl.web_api
         COMMAND ${PLC_SYSTEM_PYTHON} ${plc_web_tests}/web_api_test.py ${plc_plcctl_command}
                 ${CMAKE_CURRENT_BINARY_DIR}/web)
add_test(NAME plcctl.web_streams
         COMMAND ${PLC_SYSTEM_PYTHON} ${plc_web_tests}/web_streams_test.py ${plc_plcctl_command})
# Every attack on the web monitor, each against a plcctl of its own while a
# good client polls: its longest wait, plcctl's memory and descriptors, and
# its exit after SIGTERM, bounded (PLC_WEB_ATTACK_SECONDS=20 for the long form).
add_test(NAME plcctl.web_attacks
         COMMAND ${PLC_SYSTEM_PYTHON} ${plc_web_tests}/attack_test.py ${plc_plcctl_command})
set_tests_properties(plcctl.web_api plcctl.web_streams PROPERTIES TIMEOUT 90)
set_tests_properties(plcctl.web_attacks PROPERTIES TIMEOUT 150)

# The browser test needs the test applications (pyblocks: its LOGGER logs
# what its Python blocks got; typed: values of every type), so it is added
# where they are defined.
function(plc_web_browser_test)
  execute_process(COMMAND ${PLC_SYSTEM_PYTHON} -c "import selenium" RESULT_VARIABLE no_selenium
                  OUTPUT_QUIET ERROR_QUIET)
  if(TARGET plcapp_pyblocks_test AND PLC_HAVE_PYTHON AND no_selenium EQUAL 0 AND EXISTS /usr/bin/chromium
     AND EXISTS /usr/bin/chromedriver)
    add_test(NAME plcctl.web_browser
             COMMAND ${PLC_SYSTEM_PYTHON} ${plc_web_tests}/web_browser_test.py ${plc_plcctl_command}
                     $<TARGET_FILE:plcapp_pyblocks_test> ${CMAKE_CURRENT_BINARY_DIR}/web/web-monitor.png
                     ${CMAKE_CURRENT_BINARY_DIR}/web $<$<TARGET_EXISTS:plcapp_typed_test>:$<TARGET_FILE:plcapp_typed_test>>)
    set_tests_properties(plcctl.web_browser PROPERTIES TIMEOUT 120)
  endif()
endfunction()
cmake_language(DEFER CALL plc_web_browser_test)
