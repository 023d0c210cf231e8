# 64-bit ARM (Debian arm64), with Debian's cross compiler;
# the tests run under qemu-aarch64.
set(quartet_triple aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUARTET_DEBIAN_ARCHITECTURE arm64)
set(quartet_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
