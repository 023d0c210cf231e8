# The programs and the scanner library must need nothing from the C++ runtime:
# no exceptions, no RTTI, no thread-safe static guards. Linking with the C
# driver makes any accidental use of libstdc++ a link error rather than a
# silent extra run-time dependency, and lets C projects link the library.
function(quartet_runtime_free target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
endfunction()

# Every target defined in the project's own folders (given by their names
# relative to the source folder) gets the project's warnings, and 64-bit file
# offsets on 32-bit machines too, so that files past 2 GiB work. These go on
# the targets alone: a project that adds this one as a subdirectory keeps its
# own flags, and GoogleTest built here for another machine keeps its own.
function(quartet_own_flags)
  foreach(folder IN LISTS ARGN)
    get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR}/${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(INTERFACE_LIBRARY|UTILITY)$")
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
        target_compile_definitions(${target} PRIVATE _FILE_OFFSET_BITS=64)
      endif()
    endforeach()
  endforeach()
endfunction()
