# Packages, built by CPack from the install rules (cmake/install.cmake):
#   Linux build   -> libplcapp_<version>_<arch>.deb   (library, headers, tools,
#                    variables file; dependencies computed by dpkg-shlibdeps)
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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "IEC 61131-3 control application with its PLC runtime, as a shared library")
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
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME plcapp-${PROJECT_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_NAME libplcapp)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PLC_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # A cross toolchain file names the target's Debian architecture; natively
  # CPack asks dpkg.
  if(PLC_DEBIAN_ARCHITECTURE)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${PLC_DEBIAN_ARCHITECTURE})
  endif()
  # Depends: from the ELF files' needs; shlibs + ldconfig trigger for the library.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # dpkg runs ldconfig through libc's trigger, as Debian policy asks.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
