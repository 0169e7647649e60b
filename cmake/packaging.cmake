# Packages, built by CPack from the install rules (cmake/install.cmake):
#   Linux build   -> three .deb, as Debian splits a library:
#                    libplcapp0      the shared library and its variables file
#                    libplcapp-dev   headers, the unversioned link, the CMake
#                                    package, the pkg-config file
#                    plcapp-tools    plcctl, plc-timing, manual pages, bash
#                                    completion
#                    (dependencies computed by dpkg-shlibdeps: a host that
#                    needs only the library pulls in no Python or ncurses)
#   Windows build -> plcapp-<version>-win32.zip       (plcapp.dll, plcctl.exe,
#                    headers, variables file)
# One command each, from the source folder:
#   cmake --preset default && cmake --build --preset default --target package
#   cmake --preset mingw32 && cmake --build --preset mingw32 --target package
# The aarch64 and armhf presets give libplcapp_<version>_arm64.deb and _armhf.deb.

set(CPACK_PACKAGE_NAME plcapp)
set(CPACK_PACKAGE_VENDOR "plcapp developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${PLC_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION
    "A shared library holding a small PLC runtime and a control application\n\
generated from IEC 61131-3 source. A host process loads it at run time,\n\
finds its plain C symbols by name, starts the PLC cycle and talks to it\n\
through the debugger, the log rings and the Python bridge. The package\n\
holds the library, its C headers, the plcctl reference host and the list\n\
of the application's debuggable variables.")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "IEC 61131-3 control application with its PLC runtime, as a shared library")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME plcapp-${PROJECT_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime dev tools)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PLC_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # The architecture of the machine the packages are for: a toolchain file
  # may name it (cross builds); otherwise dpkg says.
  if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    if(PLC_DEB_ARCHITECTURE)
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${PLC_DEB_ARCHITECTURE})
    else()
      find_program(PLC_DPKG dpkg)
      if(PLC_DPKG)
        execute_process(COMMAND ${PLC_DPKG} --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                        OUTPUT_STRIP_TRAILING_WHITESPACE)
      endif()
    endif()
  endif()

  set(plc_deb_version "${PROJECT_VERSION}")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${PLC_DEB_RUNTIME_PACKAGE})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  # Descriptions: each package's own synopsis, then the long text (lines
  # under 80). No CPACK_PACKAGE_DESCRIPTION_SUMMARY here: CPack would put it
  # before each as one synopsis shared by all three.
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
      "PLC runtime with its control application, as a shared library\n\
The shared library libplcapp.so.${PROJECT_VERSION_MAJOR}: a small PLC runtime and a\n\
control application generated from IEC 61131-3 source, with the list of\n\
the application's debuggable variables. A host process loads it at run\n\
time and finds its plain C symbols by name.")
  # shlibs and symbols for the packages built against it; dpkg runs ldconfig
  # through libc's trigger, as Debian policy asks.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)  # only the library's package has one
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
      ${PROJECT_SOURCE_DIR}/cmake/debian/triggers ${CMAKE_BINARY_DIR}/debian/symbols)

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libplcapp-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${PLC_DEB_RUNTIME_PACKAGE} (= ${plc_deb_version})")
  set(CPACK_DEBIAN_DEV_DESCRIPTION
      "PLC runtime library: development files\n\
The C headers of libplcapp, the link for building against it, its CMake\n\
package (find_package(plcapp)) and its pkg-config file, with the guide for\n\
writing a host.")

  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME plcapp-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${PLC_DEB_RUNTIME_PACKAGE} (= ${plc_deb_version})")
  set(CPACK_DEBIAN_TOOLS_DESCRIPTION
      "PLC runtime library: the plcctl host and plc-timing\n\
plcctl runs, watches, forces and serves the PLC library from a terminal:\n\
a live view, traced cycles as a table, CSV or JSON lines, the log, Python\n\
requests and tick alignment. plc-timing measures the cycle timing.")

  # CPack calls ldconfig from postinst and postrm for any library under
  # /usr/lib; the trigger does that already, so the packages drop them, and
  # CPack has no Multi-Arch field: both are done after it.
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/finish_debs.cmake)
  # The library's and the headers' packages install for several
  # architectures at once (the tools' programs cannot).
  set(CPACK_PLC_MULTIARCH_SAME ${PLC_DEB_RUNTIME_PACKAGE} libplcapp-dev)
endif()

include(CPack)
