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
set(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "")
function(quartet_runtime_free target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
endfunction()

# Every target defined in the project's own folders (given by their names
# relative to the source folder) gets the project's warnings, the path flags
# below, and 64-bit file offsets on 32-bit machines too, so that files past
# 2 GiB work. These go on the targets alone: a project that adds this one as a
# subdirectory keeps its own flags, and GoogleTest built here for another
# machine keeps its own.
#
# The path flags: paths in debugging information and __FILE__ relative to the
# source folder, so that a build is the same wherever its clone lies.
include(CheckCCompilerFlag)
check_c_compiler_flag("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." quartet_has_file_prefix_map)
set(quartet_path_flags "")
if(quartet_has_file_prefix_map)
  set(quartet_path_flags "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.")
  if(NOT PROJECT_BINARY_DIR MATCHES "^${PROJECT_SOURCE_DIR}/")
    list(APPEND quartet_path_flags "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
  endif()
endif()

function(quartet_own_flags)
  foreach(folder IN LISTS ARGN)
    get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR}/${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(INTERFACE_LIBRARY|UTILITY)$")
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                                 ${quartet_path_flags})
        target_compile_definitions(${target} PRIVATE _FILE_OFFSET_BITS=64)
      endif()
    endforeach()
  endforeach()
endfunction()
