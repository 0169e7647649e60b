# The MQTT edge node's tests: its payloads without a broker (gtest), its
# command line, and the edge node against a real mosquitto started by the
# test on a free loopback port, checked by a Python subscriber decoding our
# .proto (Debian's python3-paho-mqtt, python3-protobuf, protoc). Included
# from tests/CMakeLists.txt.

if(NOT PLC_HAVE_MQTT)
  plc_expect(plcctl.mqtt_unavailable nonzero "--mqtt: not available in this build of plcctl"
             --mqtt mqtt://127.0.0.1:1883 --sparkplug G/N)
  return()
endif()
plc_expect(plcctl.mqtt_needs_node nonzero "--mqtt requires --sparkplug" --mqtt mqtt://127.0.0.1:1883)
plc_expect(plcctl.mqtt_bad_url nonzero "--mqtt: takes mqtt://HOST\\[:PORT\\] or mqtts://HOST\\[:PORT\\], not 'http://x'"
           --mqtt http://x --sparkplug G/N)
plc_expect(plcctl.mqtt_bad_node nonzero "--sparkplug takes GROUP/NODE .*not 'G/N/X'"
           --mqtt mqtt://127.0.0.1:1 --sparkplug G/N/X --cycles 1)
plc_expect(plcctl.mqtt_tls_files_need_mqtts nonzero "--mqtt-ca, --mqtt-cert and --mqtt-key need an mqtts:// URL"
           --mqtt mqtt://127.0.0.1:1 --sparkplug G/N --mqtt-ca ${CMAKE_CURRENT_SOURCE_DIR}/mqtt/plant.st --cycles 1)
plc_expect(plcctl.mqtt_password_needs_user nonzero "--mqtt-password-file requires --mqtt-user"
           --mqtt mqtt://127.0.0.1:1 --sparkplug G/N --mqtt-password-file ${CMAKE_CURRENT_SOURCE_DIR}/mqtt/plant.st)

plc_add_gtest(plc_sparkplug_tests SOURCES sparkplug_test.cpp LINK plc_sparkplug)
target_include_directories(plc_sparkplug_tests PRIVATE ${CMAKE_SOURCE_DIR})

# A plant whose lamp blinks every cycle, with a variable of every mapped type.
plc_add_st_application(mqtt_plant SOURCES mqtt/plant.st)

find_program(PLC_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(PLC_MOSQUITTO mosquitto PATHS /usr/sbin /usr/bin)
find_program(PLC_PROTOC protoc)
if(PLC_SYSTEM_PYTHON AND PLC_MOSQUITTO AND PLC_PROTOC)
  execute_process(COMMAND ${PLC_SYSTEM_PYTHON} -c "import paho.mqtt.client, google.protobuf"
                  RESULT_VARIABLE plc_no_paho OUTPUT_QUIET ERROR_QUIET)
  if(plc_no_paho EQUAL 0)
    add_test(NAME plcctl.mqtt_edge_node
             COMMAND ${CMAKE_COMMAND} -E env PATH=/usr/sbin:/usr/bin:/bin
                     ${PLC_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/mqtt/edge_node_test.py ${plc_plcctl_command}
                     $<TARGET_FILE:mqtt_plant>)
    set_tests_properties(plcctl.mqtt_edge_node PROPERTIES TIMEOUT 240)
    # N edge nodes into one broker, every sequence checked (small here;
    # PLC_MQTT_LOAD_NODES=50 PLC_MQTT_LOAD_SECONDS=30 for the long form).
    add_test(NAME plcctl.mqtt_load
             COMMAND ${CMAKE_COMMAND} -E env PATH=/usr/sbin:/usr/bin:/bin
                     ${PLC_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/mqtt/load_test.py ${plc_plcctl_command}
                     $<TARGET_FILE:mqtt_plant>)
    set_tests_properties(plcctl.mqtt_load PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)
    # The second application's values of every type over Sparkplug B.
    add_test(NAME plcctl.mqtt_conveyor
             COMMAND ${CMAKE_COMMAND} -E env PATH=/usr/sbin:/usr/bin:/bin
                     ${PLC_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/mqtt/conveyor_mqtt_test.py ${plc_plcctl_command}
                     $<TARGET_FILE:conveyor>)
    set_tests_properties(plcctl.mqtt_conveyor PROPERTIES TIMEOUT 120)
  endif()
endif()
