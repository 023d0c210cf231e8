# The four programs, and the scanner as a library that C and C++ projects find
# with find_package(int_split) or pkg-config. Each file belongs to one of three
# components, one Debian package each: programs (quartet), library
# (libint-split1) and development (libint-split-dev).
include(CMakePackageConfigHelpers)

install(TARGETS vuvezeruz consonly intbytes intradix
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)

set(int_split_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/int_split)
# A shared library is not a program: it is installed without the execute bits.
install(TARGETS int_split_shared EXPORT int_split-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
                PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
                COMPONENT library NAMELINK_COMPONENT development)
install(TARGETS int_split_static EXPORT int_split-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT int_split-targets NAMESPACE int_split::
        DESTINATION ${int_split_cmake_dir} COMPONENT development)
configure_package_config_file(cmake/int_split-config.cmake.in
  ${PROJECT_BINARY_DIR}/int_split-config.cmake INSTALL_DESTINATION ${int_split_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/int_split-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/int_split-config.cmake
              ${PROJECT_BINARY_DIR}/int_split-config-version.cmake
        DESTINATION ${int_split_cmake_dir} COMPONENT development)

# The .pc file finds the prefix from where it lies, so that an install under
# any --prefix works without configuring again.
set(pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH pkgconfig_to_prefix /${pkgconfig_dir} /)
configure_file(cmake/int_split.pc.in ${PROJECT_BINARY_DIR}/int_split.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/int_split.pc DESTINATION ${pkgconfig_dir}
        COMPONENT development)
