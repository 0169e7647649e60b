# Cross-build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu;
# tests run under qemu-aarch64. PLC_DEB_ARCHITECTURE names the .deb's.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PLC_CROSS_TRIPLET aarch64-linux-gnu)
set(PLC_QEMU_CPU aarch64)
set(PLC_DEB_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
