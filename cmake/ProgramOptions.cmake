# The programs and the scanner library must need nothing from the C++ runtime:
# no exceptions, no RTTI, no thread-safe static guards. Linking with the C
# driver makes any accidental use of libstdc++ a link error rather than a
# silent extra run-time dependency, and lets C projects link the library.
#
# A target of C++ objects that the C driver links would still get the C++
# runtime's libraries from CMake, which adds the implicit libraries of every
# language of a target's objects to its link (libstdc++ and libm, needed then
# whatever the code uses, with clang; GCC drops them as unused). None of the
# project's targets needs them by that rule: those linked as C++ get them from
# the C++ driver itself.
#
# The sanitizer builds link the programs with the C++ driver instead: they
# check the C++ library's bounds too (_GLIBCXX_ASSERTIONS in their presets),
# whose failure report lives in libstdc++, and they are not what users run.
# The shared library keeps the C driver there too, as its install test links
# it into a plain C program.
set(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "")
function(quartet_runtime_free target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
  get_target_property(kind ${target} TYPE)
  if(NOT (QUARTET_SANITIZED AND kind STREQUAL "EXECUTABLE"))
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
  endif()
endfunction()

# The options of the project's own code: its warnings, the path flags below,
# and 64-bit file offsets on 32-bit machines too, so that files past 2 GiB
# work. Each of the project's targets with sources links quartet_options
# privately; a project that adds this one as a subdirectory keeps its own
# flags, and GoogleTest built here for another machine keeps its own.
#
# The path flags: paths in debugging information and __FILE__ relative to the
# source folder, so that a build is the same wherever its clone lies.
include(CheckCCompilerFlag)
check_c_compiler_flag("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." quartet_has_file_prefix_map)
add_library(quartet_options INTERFACE)
target_compile_options(quartet_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
target_compile_definitions(quartet_options INTERFACE _FILE_OFFSET_BITS=64)
if(quartet_has_file_prefix_map)
  target_compile_options(quartet_options INTERFACE "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.")
  if(NOT PROJECT_BINARY_DIR MATCHES "^${PROJECT_SOURCE_DIR}/")
    target_compile_options(quartet_options INTERFACE "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
  endif()
endif()
