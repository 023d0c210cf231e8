# cpack -G DEB in the build folder: three Debian packages, one per install
# component. quartet holds the programs, libint-split1 the shared scanner
# library and libint-split-dev what building against it needs.
set(CPACK_PACKAGE_NAME quartet)
set(CPACK_PACKAGE_VENDOR "The quartet project")
set(CPACK_PACKAGE_CONTACT "The quartet project <maintainers@quartet.invalid>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs library development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE quartet)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# cpack asks dpkg for the architecture, which is the build machine's.
if(QUARTET_DEBIAN_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUARTET_DEBIAN_ARCHITECTURE})
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

# The programs and the library need libc alone; of which version, cpack finds
# from their binaries when it packs them.
configure_file(packaging/cpack_project_config.cmake.in
               ${PROJECT_BINARY_DIR}/packaging/cpack_project_config.cmake.in @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/packaging/cpack_project_config.cmake
     INPUT ${PROJECT_BINARY_DIR}/packaging/cpack_project_config.cmake.in)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/cpack_project_config.cmake)
set(library_package libint-split1)

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME quartet)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
# Debian wants the long description in lines of under 80 characters.
string(CONCAT CPACK_DEBIAN_PROGRAMS_DESCRIPTION
  "exact small tools: integer splitting, vowel stripping, integer views\n"
  "vuvezeruz splits a text into integer tokens, tracing every byte it\n"
  "examines, and counts them. consonly echoes a file and rewrites it in\n"
  "place without its vowels. intbytes and intradix show the integers 3768\n"
  "and 1056 byte by byte and in base 16.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${library_package})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
string(CONCAT CPACK_DEBIAN_LIBRARY_DESCRIPTION
  "integer token scanner, shared library\n"
  "int_split splits a text of decimal digits, blanks and minus signs into\n"
  "integer tokens, tracing every byte it examines on standard output. C and\n"
  "C++ programs use it without the C++ runtime.")
# The library's shlibs entry, and an ldconfig trigger in place of maintainer
# scripts that call ldconfig.
file(WRITE ${PROJECT_BINARY_DIR}/packaging/shlibs
     "libint_split ${PROJECT_VERSION_MAJOR} ${library_package} (>= ${PROJECT_VERSION})\n")
file(WRITE ${PROJECT_BINARY_DIR}/packaging/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/shlibs ${PROJECT_BINARY_DIR}/packaging/triggers)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libint-split-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${library_package} (= ${PROJECT_VERSION})")
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "integer token scanner, development files\n"
  "int_split splits a text of decimal digits, blanks and minus signs into\n"
  "integer tokens, tracing every byte it examines on standard output. This\n"
  "package holds its header, the static archive, the link to the shared\n"
  "library, a CMake package, a pkg-config file and the manual pages.")

# Each package carries the licence in Debian's machine-readable form and the
# changelog, compressed without a time stamp so that builds are reproducible.
configure_file(packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/packaging/changelog
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
foreach(component_package programs:quartet library:${library_package}
        development:libint-split-dev)
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
# The library packages are Multi-Arch: same, which cpack cannot write itself.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/multi_arch.cmake)
include(CPack)
