# Install rules: the library, its two public headers, plcctl (and plc-timing
# when built), the variables file and the documentation, in the GNU layout
# Debian uses; and the two ways a host project finds them, a CMake package
# (find_package(plcapp CONFIG)) and a pkg-config file (plcapp.pc). Every
# path in the installed files is computed from where those files lie, so an
# installed tree can be moved or unpacked anywhere.
#
#   cmake --install build/default --prefix /opt/plcapp
#
# Included right after project(): the layout must be fixed before any
# subproject (GoogleTest) includes GNUInstallDirs with its own defaults. The
# rules themselves need the targets, so they run at the end of the top
# folder (plc_install_rules, deferred).
#
# Every rule belongs to one of three components, the three Debian packages
# (cmake/packaging.cmake): runtime (libplcapp0: the library and its
# variables file), dev (libplcapp-dev: headers, the unversioned link, the
# CMake package, the pkg-config file) and tools (plcapp-tools: plcctl,
# plc-timing, their manual pages and bash completion). A plain
# cmake --install installs all three.
#
# Divisions: layout, library, headers and tools, data and documentation,
# CMake package, pkg-config file.

set(PLC_PACKAGE_MAINTAINER "plcapp maintainers <maintainers@plcapp.invalid>" CACHE STRING
    "Maintainer named in the Debian packages and their changelog: the team's address")

# ---- Layout ------------------------------------------------------------------
# On a multiarch system the library goes to lib/<triplet> whatever the prefix:
# ld.so, pkg-config and find_package all look there, under /usr/local too.
# Documentation goes where Debian puts a package's: share/doc/<package>.
if(NOT WIN32 AND CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (LIBDIR)")
endif()
if(NOT WIN32 AND NOT DEFINED CACHE{CMAKE_INSTALL_DOCDIR})
  set(CMAKE_INSTALL_DOCDIR share/doc/libplcapp CACHE PATH "Documentation root (DOCDIR)")
endif()
include(GNUInstallDirs)
set(PLC_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/plcapp)
# Each Debian package has its own documentation folder, named after it.
set(PLC_DEB_RUNTIME_PACKAGE libplcapp${PROJECT_VERSION_MAJOR})
if(WIN32)
  set(PLC_DOCDIR_runtime ${CMAKE_INSTALL_DOCDIR})
  set(PLC_DOCDIR_dev ${CMAKE_INSTALL_DOCDIR})
  set(PLC_DOCDIR_tools ${CMAKE_INSTALL_DOCDIR})
else()
  set(PLC_DOCDIR_runtime ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PLC_DEB_RUNTIME_PACKAGE})
  set(PLC_DOCDIR_dev ${CMAKE_INSTALL_DATAROOTDIR}/doc/libplcapp-dev)
  set(PLC_DOCDIR_tools ${CMAKE_INSTALL_DATAROOTDIR}/doc/plcapp-tools)
endif()

# The file a host loads at run time, relative to the prefix: the SONAME on
# Linux (what the dynamic loader and dpkg know the library by), the DLL on
# Windows, which sits with the programs.
if(WIN32)
  set(PLC_LIBRARY_INSTALL_FILE ${CMAKE_INSTALL_BINDIR}/plcapp${CMAKE_SHARED_LIBRARY_SUFFIX})
else()
  set(PLC_LIBRARY_INSTALL_FILE
      ${CMAKE_INSTALL_LIBDIR}/${CMAKE_SHARED_LIBRARY_PREFIX}plcapp${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR})
endif()

function(plc_install_rules)
  # ---- Library -------------------------------------------------------------------
  # The major version is the ABI version: libplcapp.so.0 -> libplcapp.so.0.1.0.
  set_target_properties(plcapp PROPERTIES VERSION ${PROJECT_VERSION})
  if(NOT WIN32)
    set_target_properties(plcapp PROPERTIES SOVERSION ${PROJECT_VERSION_MAJOR})
  endif()
  # The unversioned link is for building against the library: dev.
  install(TARGETS plcapp
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
          # A shared object is mapped, not run: no execute bits (Debian policy).
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
                  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)

  # ---- Headers and tools -----------------------------------------------------------
  # The runtime's headers, and the shipped application's beside them.
  install(FILES ${PROJECT_SOURCE_DIR}/include/plcapp.h ${PROJECT_SOURCE_DIR}/include/plc_types.h
                ${PROJECT_SOURCE_DIR}/application/plcapp/plcapp_app.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

  install(TARGETS plcctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  set(plc_tools plcctl)
  if(TARGET plc-timing)
    install(TARGETS plc-timing RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    list(APPEND plc_tools plc-timing)
  endif()
  if(NOT WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/host/completion/plcctl
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT tools)
  endif()
  # Manual pages from the programs' --help (Debian's help2man), where the
  # programs run on the build machine, natively or (ARM) under the emulator.
  find_program(PLC_HELP2MAN help2man)
  if(PLC_HELP2MAN AND (NOT CMAKE_CROSSCOMPILING OR (CMAKE_CROSSCOMPILING_EMULATOR AND NOT WIN32)))
    set(plc_man_name_plcctl "run, watch, force and serve the PLC library from a terminal")
    set(plc_man_commands_plcctl "run;vars")
    set(plc_man_name_plc-timing "measure the PLC library's cycle timing beside cyclictest")
    set(plc_man_commands_plc-timing "")
    set(plc_man_pages "")
    # Each page names the library the installed program takes by default,
    # filled in at install time, when the prefix is known (the built program
    # names the one beside it in the build tree).
    foreach(tool IN LISTS plc_tools)
      set(page ${CMAKE_BINARY_DIR}/man/${tool}.1.in)
      set(program $<TARGET_FILE:${tool}>)
      if(CMAKE_CROSSCOMPILING)
        # help2man runs the program by one path: a launcher of that name.
        list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "' '" emulator_words)
        set(program ${CMAKE_BINARY_DIR}/man-run/${tool})
        file(WRITE ${program}
             "#!/bin/sh\nexec '${emulator_words}' '${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${tool}' \"$@\"\n")
        file(CHMOD ${program} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
      endif()
      add_custom_command(OUTPUT ${page}
                         COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                         COMMAND ${CMAKE_COMMAND} -DPROGRAM=${program}
                                 "-DNAME=${plc_man_name_${tool}}" -DVERSION=${PROJECT_VERSION}
                                 "-DCOMMANDS=${plc_man_commands_${tool}}"
                                 -DOUTPUT=${CMAKE_BINARY_DIR}/man/${tool}.1.gz
                                 -DBUILT_LIBRARY=$<TARGET_FILE_DIR:${tool}>/libplcapp${CMAKE_SHARED_LIBRARY_SUFFIX}
                                 -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
                         DEPENDS ${tool} ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
                         COMMENT "Writing the manual page of ${tool}" VERBATIM)
      list(APPEND plc_man_pages ${page})
      install(CODE "
        execute_process(COMMAND \"${CMAKE_COMMAND}\" -DPLC_INSTALL_PAGE=${page}
                                \"-DINSTALLED_LIBRARY=\${CMAKE_INSTALL_PREFIX}/${PLC_LIBRARY_INSTALL_FILE}\"
                                -DOUTPUT=${CMAKE_BINARY_DIR}/man/installed/${tool}.1.gz
                                -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
                        RESULT_VARIABLE plc_man_rc)
        if(NOT plc_man_rc EQUAL 0)
          message(FATAL_ERROR \"cannot write the manual page of ${tool}\")
        endif()
        file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1\" TYPE FILE
             FILES ${CMAKE_BINARY_DIR}/man/installed/${tool}.1.gz)" COMPONENT tools)
    endforeach()
    add_custom_target(plc_man_pages ALL DEPENDS ${plc_man_pages})
  endif()
  # An installed plcctl finds the library from its own location when none lies
  # beside it (the build tree keeps them side by side).
  if(NOT WIN32)
    file(RELATIVE_PATH plc_library_from_bindir ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
         ${CMAKE_INSTALL_PREFIX}/${PLC_LIBRARY_INSTALL_FILE})
    target_compile_definitions(plc_host_binding PRIVATE
                               "PLC_LIBRARY_FROM_BINDIR=\"${plc_library_from_bindir}\"")
  endif()

  # ---- Data and documentation ------------------------------------------------------
  # The variables file is data: share/plcapp on Linux (a build keeps it
  # beside the library, where plcctl looks first), beside the DLL on
  # Windows. plcctl finds it from the library's folder.
  if(TARGET plcapp_variables)
    get_target_property(plc_variables_file plcapp_variables PLC_VARIABLES_FILE)
    if(NOT plc_variables_file)
      set(plc_variables_file ${CMAKE_BINARY_DIR}/bin/plcapp-variables.csv)
    endif()
    get_filename_component(plc_library_install_dir ${PLC_LIBRARY_INSTALL_FILE} DIRECTORY)
    if(WIN32)
      set(plc_variables_install_dir ${plc_library_install_dir})
    else()
      set(plc_variables_install_dir ${CMAKE_INSTALL_DATADIR}/plcapp)
    endif()
    install(FILES ${plc_variables_file} DESTINATION ${plc_variables_install_dir} COMPONENT runtime)
    get_filename_component(plc_variables_name ${plc_variables_file} NAME)
    set(PLC_VARIABLES_INSTALL_FILE ${plc_variables_install_dir}/${plc_variables_name})
    file(RELATIVE_PATH plc_variables_from_libdir ${CMAKE_INSTALL_PREFIX}/${plc_library_install_dir}
         ${CMAKE_INSTALL_PREFIX}/${PLC_VARIABLES_INSTALL_FILE})
    target_compile_definitions(plc_host_parts PRIVATE
                               "PLC_VARIABLES_FROM_LIBDIR=\"${plc_variables_from_libdir}\"")
  endif()

  # The tools compile header-only libraries in, and their copyright file
  # names them; on Windows every component shares one folder, so that one.
  foreach(component runtime dev tools)
    set(plc_copyright ${PROJECT_SOURCE_DIR}/cmake/debian/copyright)
    if(component STREQUAL "tools" OR WIN32)
      set(plc_copyright ${PROJECT_SOURCE_DIR}/cmake/debian/copyright.tools)
    endif()
    install(FILES ${plc_copyright} DESTINATION ${PLC_DOCDIR_${component}} RENAME copyright
            COMPONENT ${component})
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/docs/hosts.md ${PROJECT_SOURCE_DIR}/README.md
          DESTINATION ${PLC_DOCDIR_dev} COMPONENT dev)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${PLC_DOCDIR_tools} COMPONENT tools)
  if(NOT WIN32)
    # Debian's changelog.gz, compressed as Debian wants it (-9, no name or time).
    # Dated by the last commit, so the same sources give the same package;
    # outside a git checkout, by SOURCE_DATE_EPOCH or the configure time.
    execute_process(COMMAND git log -1 --format=%cD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE plc_changelog_date OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE plc_git_result ERROR_QUIET)
    if(NOT plc_git_result EQUAL 0 OR plc_changelog_date STREQUAL "")
      string(TIMESTAMP plc_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
                       COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/debian/changelog
                       DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog VERBATIM)
    add_custom_target(plc_debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
    foreach(component runtime dev tools)
      install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.gz DESTINATION ${PLC_DOCDIR_${component}}
              COMPONENT ${component})
    endforeach()
    # The library's symbols file: every export since the first version.
    file(STRINGS ${PROJECT_SOURCE_DIR}/tests/exports.txt plc_exports REGEX "^[A-Za-z_]")
    set(plc_symbols "libplcapp.so.${PROJECT_VERSION_MAJOR} ${PLC_DEB_RUNTIME_PACKAGE} #MINVER#\n")
    foreach(symbol IN LISTS plc_exports)
      string(APPEND plc_symbols " ${symbol}@Base ${PROJECT_VERSION}\n")
    endforeach()
    file(WRITE ${CMAKE_BINARY_DIR}/debian/symbols "${plc_symbols}")
  endif()

  # ---- CMake package ---------------------------------------------------------------
  # plcapp::plcapp carries the headers; plcapp_LIBRARY names the library for
  # hosts that load it at run time (as every host of this library does).
  include(CMakePackageConfigHelpers)
  add_library(plcapp_headers INTERFACE)
  set_target_properties(plcapp_headers PROPERTIES EXPORT_NAME plcapp)
  target_include_directories(plcapp_headers INTERFACE
                             $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(TARGETS plcapp_headers EXPORT plcappTargets COMPONENT dev)
  install(EXPORT plcappTargets NAMESPACE plcapp:: DESTINATION ${PLC_INSTALL_CMAKEDIR} COMPONENT dev)

  set(PLC_PLCCTL_INSTALL_FILE ${CMAKE_INSTALL_BINDIR}/plcctl${CMAKE_EXECUTABLE_SUFFIX})
  set(plc_config_path_vars PLC_LIBRARY_INSTALL_FILE PLC_PLCCTL_INSTALL_FILE)
  if(DEFINED PLC_VARIABLES_INSTALL_FILE)
    list(APPEND plc_config_path_vars PLC_VARIABLES_INSTALL_FILE)
  endif()
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/plcappConfig.cmake.in
                                ${CMAKE_BINARY_DIR}/cmake/plcappConfig.cmake
                                INSTALL_DESTINATION ${PLC_INSTALL_CMAKEDIR}
                                PATH_VARS ${plc_config_path_vars})
  # 0.x releases may change the ABI with every minor version.
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/plcappConfigVersion.cmake
                                   COMPATIBILITY SameMinorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/cmake/plcappConfig.cmake
                ${CMAKE_BINARY_DIR}/cmake/plcappConfigVersion.cmake
          DESTINATION ${PLC_INSTALL_CMAKEDIR} COMPONENT dev)

  # ---- pkg-config file ---------------------------------------------------------------
  # Installed anywhere, prefix is found from the .pc file's own folder
  # (${pcfiledir}); installed under /usr (the .deb), it is /usr itself, so
  # pkg-config recognises the system folders and prints none of them.
  file(RELATIVE_PATH plc_prefix_from_pcdir ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
       ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" plc_prefix_from_pcdir "${plc_prefix_from_pcdir}")
  set(plc_pc_prefix "\${pcfiledir}/${plc_prefix_from_pcdir}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/plcapp.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/plcapp.pc @ONLY)
  set(plc_pc_prefix /usr)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/plcapp.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/system/plcapp.pc @ONLY)
  install(CODE "
    set(plc_pc ${CMAKE_BINARY_DIR}/pkgconfig/plcapp.pc)
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(plc_pc ${CMAKE_BINARY_DIR}/pkgconfig/system/plcapp.pc)
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
         FILES \${plc_pc})" COMPONENT dev)
endfunction()
cmake_language(DEFER CALL plc_install_rules)
