# Shared by the toolchain files beside it: Debian's cross compiler for
# quartet_triple, the target's libraries and headers from /usr/<triple>, and,
# where the build machine cannot run the target's code itself, qemu-user to run
# the tests. Each file sets quartet_triple, CMAKE_SYSTEM_PROCESSOR,
# QUARTET_DEBIAN_ARCHITECTURE and, for a foreign instruction set, quartet_qemu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${quartet_triple}-gcc)
set(CMAKE_CXX_COMPILER ${quartet_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${quartet_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(DEFINED quartet_qemu)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${quartet_qemu} -L /usr/${quartet_triple})
endif()
