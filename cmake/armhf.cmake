# Cross-build for 32-bit ARM Linux (ARMv7-A, hard float) with Debian's
# g++-arm-linux-gnueabihf; tests run under qemu-arm. PLC_DEB_ARCHITECTURE
# names the .deb's.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(PLC_CROSS_TRIPLET arm-linux-gnueabihf)
set(PLC_QEMU_CPU arm)
set(PLC_DEB_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
# GCC notes, for C++ code passing some structs by value, an ABI change made
# in GCC 7.1; everything here is built by one GCC, so the note says nothing.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
