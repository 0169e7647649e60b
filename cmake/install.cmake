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
# Divisions: layout, library, headers and tools, data and documentation,
# CMake package, pkg-config file.

set(PLC_PACKAGE_MAINTAINER "plcapp developers <plcapp@example.org>" CACHE STRING
    "Maintainer named in the Debian package and its changelog")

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
  install(TARGETS plcapp
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          # A shared object is mapped, not run: no execute bits (Debian policy).
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
                  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

  # ---- Headers and tools -----------------------------------------------------------
  install(FILES ${PROJECT_SOURCE_DIR}/include/plcapp.h ${PROJECT_SOURCE_DIR}/include/plc_types.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

  install(TARGETS plcctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(TARGET plc-timing)
    install(TARGETS plc-timing RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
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
  # The variables file lies beside the library: that is where plcctl, and any
  # host that follows it, looks for the file that describes the library.
  if(TARGET plc_variables)
    get_target_property(plc_variables_file plc_variables PLC_VARIABLES_FILE)
    if(NOT plc_variables_file)
      set(plc_variables_file ${CMAKE_BINARY_DIR}/bin/plcapp-variables.csv)
    endif()
    get_filename_component(plc_library_install_dir ${PLC_LIBRARY_INSTALL_FILE} DIRECTORY)
    install(FILES ${plc_variables_file} DESTINATION ${plc_library_install_dir})
    get_filename_component(plc_variables_name ${plc_variables_file} NAME)
    set(PLC_VARIABLES_INSTALL_FILE ${plc_library_install_dir}/${plc_variables_name})
  endif()

  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/hosts.md
                ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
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
    install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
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
  install(TARGETS plcapp_headers EXPORT plcappTargets)
  install(EXPORT plcappTargets NAMESPACE plcapp:: DESTINATION ${PLC_INSTALL_CMAKEDIR})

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
          DESTINATION ${PLC_INSTALL_CMAKEDIR})

  # ---- pkg-config file ---------------------------------------------------------------
  # prefix is found from the .pc file's own folder (${pcfiledir}).
  file(RELATIVE_PATH plc_prefix_from_pcdir ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
       ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" plc_prefix_from_pcdir "${plc_prefix_from_pcdir}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/plcapp.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/plcapp.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/plcapp.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
cmake_language(DEFER CALL plc_install_rules)
