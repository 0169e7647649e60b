# Writes a program's gzipped manual page from its --help with help2man: the
# help of each of its commands becomes a section of its own.
#   -DPROGRAM=<path> -DNAME=<one-line description> -DVERSION=<x.y.z>
#   -DCOMMANDS=<;-list, may be empty> -DOUTPUT=<page.1.gz>
#   -DBUILT_LIBRARY=<path> (optional): the library the built program takes
#    by default; the page names @PLC_INSTALLED_LIBRARY@ in its place and is
#    left uncompressed as <page.1.in>, for the install to fill in the
#    installed default (PLC_INSTALL_PAGE, below)
#
# With -DPLC_INSTALL_PAGE=<page.1.in> -DINSTALLED_LIBRARY=<path>
# -DOUTPUT=<page.1.gz> it does that filling in instead.
if(DEFINED PLC_INSTALL_PAGE)
  file(READ ${PLC_INSTALL_PAGE} text)
  string(REPLACE "-" "\\-" installed "${INSTALLED_LIBRARY}")  # a hyphen, not a minus sign
  string(REPLACE "@PLC_INSTALLED_LIBRARY@" "${installed}" text "${text}")
  string(REGEX REPLACE "\\.gz$" "" page "${OUTPUT}")
  file(WRITE ${page} "${text}")
  execute_process(COMMAND gzip -9nf ${page} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed for ${page}")
  endif()
  return()
endif()
get_filename_component(program_name ${PROGRAM} NAME)
set(page ${OUTPUT})
string(REGEX REPLACE "\\.gz$" "" page "${page}")
set(include_file ${page}.include)
set(include "")
foreach(command IN LISTS COMMANDS)
  execute_process(COMMAND ${PROGRAM} ${command} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${program_name} ${command} --help failed")
  endif()
  string(REPLACE "\\" "\\\\" help "${help}")
  string(TOUPPER "${command}" heading)
  string(APPEND include "[COMMAND ${heading}]\n.nf\n${help}\n.fi\n\n")
endforeach()
set(include_option "")
if(NOT include STREQUAL "")
  file(WRITE ${include_file} "${include}")
  set(include_option --include=${include_file})
endif()
execute_process(COMMAND help2man --no-info --no-discard-stderr --name=${NAME}
                        --version-string=${VERSION} ${include_option} --output=${page} ${PROGRAM}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${program_name}")
endif()
if(DEFINED BUILT_LIBRARY)
  # help2man writes a hyphen of the path as \-.
  file(READ ${page} text)
  string(REPLACE "-" "\\-" escaped "${BUILT_LIBRARY}")
  string(REPLACE "${escaped}" "@PLC_INSTALLED_LIBRARY@" text "${text}")
  string(REPLACE "${BUILT_LIBRARY}" "@PLC_INSTALLED_LIBRARY@" text "${text}")
  if(NOT text MATCHES "@PLC_INSTALLED_LIBRARY@")
    message(FATAL_ERROR "${program_name} --help does not name ${BUILT_LIBRARY} as its default library")
  endif()
  file(WRITE ${page}.in "${text}")
  file(REMOVE ${page})
  return()
endif()
execute_process(COMMAND gzip -9nf ${page} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${page}")
endif()
