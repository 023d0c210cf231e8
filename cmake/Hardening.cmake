# Hardened by default, as a distribution builds: stack protector, stack clash
# protection, control-flow protection on x86, _FORTIFY_SOURCE where the build
# optimizes, position-independent executables, read-only relocations and
# immediate binding. Each flag is used only where the compiler or linker takes
# it, so that every cross compiler and clang builds too.
#
# The flags a distribution passes (CFLAGS, CXXFLAGS and LDFLAGS, which CMake
# reads at the first configure, and CPPFLAGS, which it does not and this file
# does) are put after the project's own, so that theirs decide wherever the
# two differ.
include(CheckCCompilerFlag)
include(CheckCSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)

option(QUARTET_HARDENING "Compile and link with the hardening flags" ON)
set(QUARTET_CPPFLAGS "$ENV{CPPFLAGS}" CACHE STRING
    "Preprocessor flags for every target, from CPPFLAGS at the first configure")

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_pie_supported()

set(hardening_compile "")
set(hardening_link "")
if(QUARTET_HARDENING)
  set(wanted -fstack-protector-strong -fstack-clash-protection)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i[3-6]86)$")
    list(APPEND wanted -fcf-protection)
  endif()
  foreach(flag IN LISTS wanted)
    string(MAKE_C_IDENTIFIER "quartet_has${flag}" result)
    check_c_compiler_flag(${flag} ${result})
    if(${result})
      list(APPEND hardening_compile ${flag})
    endif()
  endforeach()

  # _FORTIFY_SOURCE works only where the code is optimized, and clashes with
  # the sanitizers' own checks of the same calls; level 3 where the compiler
  # and libc give it, else 2. A level the caller's flags already set stays.
  set(caller_flags "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS} ${QUARTET_CPPFLAGS}")
  string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
  set(optimizing "${CMAKE_C_FLAGS} ${CMAKE_C_FLAGS_${build_type}}")
  if(NOT QUARTET_SANITIZED AND NOT caller_flags MATCHES "_FORTIFY_SOURCE"
     AND optimizing MATCHES "-O[1-3sz]|-Ofast")
    set(CMAKE_REQUIRED_FLAGS "-O2 -D_FORTIFY_SOURCE=3 -Werror")
    check_c_source_compiles([=[
      #include <string.h>
      #if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3
      #error "level 3 is not available"
      #endif
      int main(void) { return 0; }]=] quartet_has_fortify_3)
    unset(CMAKE_REQUIRED_FLAGS)
    if(quartet_has_fortify_3)
      list(APPEND hardening_compile -D_FORTIFY_SOURCE=3)
    else()
      list(APPEND hardening_compile -D_FORTIFY_SOURCE=2)
    endif()
  endif()

  check_linker_flag(C "LINKER:-z,relro,-z,now" quartet_has_relro_now)
  if(quartet_has_relro_now)
    set(hardening_link "-Wl,-z,relro,-z,now")
  endif()
endif()

# The flags are put into CMAKE_<LANG>_FLAGS and CMAKE_<KIND>_LINKER_FLAGS as
# variables of this directory, never into the cache: they reach the targets
# defined in this project's folders (and GoogleTest's, where a cross build
# compiles it here), and a project that adds this one as a subdirectory keeps
# its own. They cannot go on each target instead: CMake puts a target's own
# compile and link options after those variables on the command line, so the
# project's flags would override the distribution's wherever the two differ.
list(JOIN hardening_compile " " hardening_compile)
foreach(language C CXX)
  set(CMAKE_${language}_FLAGS "${hardening_compile} ${CMAKE_${language}_FLAGS} ${QUARTET_CPPFLAGS}")
  string(STRIP "${CMAKE_${language}_FLAGS}" CMAKE_${language}_FLAGS)
endforeach()
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS "${hardening_link} ${CMAKE_${kind}_LINKER_FLAGS}")
  string(STRIP "${CMAKE_${kind}_LINKER_FLAGS}" CMAKE_${kind}_LINKER_FLAGS)
endforeach()
