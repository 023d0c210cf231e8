# Warnings for every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wconversion)

# The programs and the scanner library must need nothing from the C++ runtime:
# no exceptions, no RTTI, no thread-safe static guards. Linking with the C
# driver makes any accidental use of libstdc++ a link error rather than a
# silent extra run-time dependency, and lets C projects link the library.
function(quartet_runtime_free target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
endfunction()

# 64-bit file offsets on 32-bit machines too, so that files past 2 GiB work.
add_compile_definitions(_FILE_OFFSET_BITS=64)
