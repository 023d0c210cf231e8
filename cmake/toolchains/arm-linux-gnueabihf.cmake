# 32-bit ARM with hardware floating point (Debian armhf), with Debian's cross compiler;
# the tests run under qemu-arm.
set(quartet_triple arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QUARTET_DEBIAN_ARCHITECTURE armhf)
set(quartet_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
