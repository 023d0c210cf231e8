# Warnings for every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wconversion)

# The programs and the scanner library must need nothing from the C++ runtime:
# no exceptions, no RTTI, no thread-safe static guards. Linking the programs
# with the C driver makes any accidental use of libstdc++ a link error rather
# than a silent extra run-time dependency.
function(quartet_runtime_free target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "EXECUTABLE")
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
  endif()
endfunction()
