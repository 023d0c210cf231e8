# The four programs, and the scanner as a library that C and C++ projects find
# with find_package(int_split) or pkg-config.
include(CMakePackageConfigHelpers)

install(TARGETS vuvezeruz consonly intbytes intradix
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(int_split_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/int_split)
install(TARGETS int_split EXPORT int_split-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT int_split-targets NAMESPACE int_split::
        DESTINATION ${int_split_cmake_dir})
configure_package_config_file(cmake/int_split-config.cmake.in
  ${PROJECT_BINARY_DIR}/int_split-config.cmake INSTALL_DESTINATION ${int_split_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/int_split-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/int_split-config.cmake
              ${PROJECT_BINARY_DIR}/int_split-config-version.cmake
        DESTINATION ${int_split_cmake_dir})

# The .pc file finds the prefix from where it lies, so that an install under
# any --prefix works without configuring again.
set(pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH pkgconfig_to_prefix /${pkgconfig_dir} /)
configure_file(cmake/int_split.pc.in ${PROJECT_BINARY_DIR}/int_split.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/int_split.pc DESTINATION ${pkgconfig_dir})
