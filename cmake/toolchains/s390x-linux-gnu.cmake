# 64-bit IBM Z, big-endian (Debian s390x), with Debian's cross compiler;
# the tests run under qemu-s390x.
set(quartet_triple s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QUARTET_DEBIAN_ARCHITECTURE s390x)
set(quartet_qemu qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
