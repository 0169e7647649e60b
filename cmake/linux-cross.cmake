# Shared part of the ARM Linux toolchain files (aarch64.cmake, armhf.cmake):
# Debian's cross compiler for PLC_CROSS_TRIPLET, libraries from Debian's
# multiarch packages (/usr/lib/<triplet>, headers in /usr/include), tests run
# under qemu-user with the cross toolchain's C library as sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${PLC_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PLC_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${PLC_CROSS_TRIPLET})
# The cross C library first, then the multiarch folders under /usr; never a
# program of the target.
set(CMAKE_FIND_ROOT_PATH /usr/${PLC_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${PLC_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# ctest runs every target program through qemu-user (see qemu-run.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-run.sh ${PLC_QEMU_CPU} /usr/${PLC_CROSS_TRIPLET})
