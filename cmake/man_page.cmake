# Writes a program's gzipped manual page from its --help with help2man: the
# help of each of its commands becomes a section of its own.
#   -DPROGRAM=<path> -DNAME=<one-line description> -DVERSION=<x.y.z>
#   -DCOMMANDS=<;-list, may be empty> -DOUTPUT=<page.1.gz>
#   [-DEXTRA=<help2man include file of further sections>]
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
# Sections written by hand (EXIT STATUS, FILES, ...), after the commands'.
if(DEFINED EXTRA AND NOT EXTRA STREQUAL "")
  file(READ ${EXTRA} extra)
  string(APPEND include "${extra}")
endif()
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
execute_process(COMMAND gzip -9nf ${page} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${page}")
endif()
