# 32-bit x86 (Debian i386), with Debian's cross compiler;
# an x86-64 kernel runs its code natively.
set(quartet_triple i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QUARTET_DEBIAN_ARCHITECTURE i386)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
