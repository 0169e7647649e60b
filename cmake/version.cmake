# The project's one version, read from the PLCAPP_VERSION_* lines of the
# public header, so the header, the library's SONAME and the packages can
# never disagree. Included before project().
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../include/plcapp.h plc_version_lines
     REGEX "^#define PLCAPP_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+ *$")
foreach(part MAJOR MINOR PATCH)
  set(plc_version_${part} "")
  foreach(line IN LISTS plc_version_lines)
    if(line MATCHES "^#define PLCAPP_VERSION_${part} +([0-9]+)")
      set(plc_version_${part} ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(plc_version_${part} STREQUAL "")
    message(FATAL_ERROR "include/plcapp.h has no '#define PLCAPP_VERSION_${part} <number>' line")
  endif()
endforeach()
set(PLC_VERSION "${plc_version_MAJOR}.${plc_version_MINOR}.${plc_version_PATCH}")
