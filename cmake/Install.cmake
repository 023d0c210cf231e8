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

# The .pc file names plain folders under the prefix that the install goes to
# (/usr in the packages), so it is written when the install runs: an install
# under any --prefix gets its own, without configuring again.
set(pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(pc_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(pc_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
install(CODE "
  set(pc_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(pc_libdir [=[${pc_LIBDIR}]=])
  set(pc_includedir [=[${pc_INCLUDEDIR}]=])
  set(PROJECT_VERSION ${PROJECT_VERSION})
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/int_split.pc.in\"
                 \"${PROJECT_BINARY_DIR}/packaging/int_split.pc\" @ONLY)"
  COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/packaging/int_split.pc DESTINATION ${pkgconfig_dir}
        COMPONENT development)

# A stripped install (cpack strips) strips the archive too, of its debugging
# information only, and writes it without time stamps or owners, so that a
# package of it is the same from any build folder.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --enable-deterministic-archives
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:int_split_static>\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()"
  COMPONENT development)
