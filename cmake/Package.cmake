# cpack -G DEB in the build folder: three Debian packages, one per install
# component. quartet holds the programs, libint-split1 the shared scanner
# library and libint-split-dev what building against it needs. The source
# package in debian/ makes the same three; what both say (each package's
# section and description, the licence, the changelog) is read from there.
set(CPACK_PACKAGE_NAME quartet)
set(CPACK_PACKAGE_VENDOR "The quartet project")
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

# The field of a binary package's paragraph in debian/control, its
# continuation lines included (each without its leading blank).
file(READ ${PROJECT_SOURCE_DIR}/debian/control control)
function(control_field package field out)
  string(REGEX MATCH "\nPackage: ${package}\n[^\n]*(\n[^\n]+)*" paragraph "\n${control}")
  if(NOT paragraph)
    message(FATAL_ERROR "debian/control has no package ${package}")
  endif()
  string(REGEX MATCH "\n${field}: [^\n]*(\n [^\n]*)*" value "${paragraph}")
  if(NOT value)
    message(FATAL_ERROR "debian/control gives ${package} no ${field}")
  endif()
  string(REGEX REPLACE "^\n${field}: " "" value "${value}")
  string(REPLACE "\n " "\n" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
string(REGEX MATCH "\nMaintainer: ([^\n]*)" maintainer "\n${control}")
set(CPACK_PACKAGE_CONTACT "${CMAKE_MATCH_1}")
# A binary package without a Section of its own takes the source's.
string(REGEX MATCH "^Source: [^\n]*\nSection: ([^\n]*)" source_section "${control}")
foreach(component_package PROGRAMS:quartet LIBRARY:${library_package}
        DEVELOPMENT:libint-split-dev)
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  set(CPACK_DEBIAN_${component}_PACKAGE_NAME ${package})
  control_field(${package} Description CPACK_DEBIAN_${component}_DESCRIPTION)
  string(REGEX MATCH "\nPackage: ${package}\n(Section: ([^\n]*))?" section "\n${control}")
  if(CMAKE_MATCH_2)
    set(CPACK_DEBIAN_${component}_PACKAGE_SECTION ${CMAKE_MATCH_2})
  else()
    string(REGEX REPLACE "^Source: [^\n]*\nSection: " "" CPACK_DEBIAN_${component}_PACKAGE_SECTION
           "${source_section}")
  endif()
endforeach()
# The library's symbols file, the source package's own, and the shlibs entry
# and ldconfig trigger that debhelper writes beside it.
configure_file(debian/${library_package}.symbols ${PROJECT_BINARY_DIR}/packaging/symbols COPYONLY)
file(WRITE ${PROJECT_BINARY_DIR}/packaging/shlibs
     "libint_split ${PROJECT_VERSION_MAJOR} ${library_package} (>= ${PROJECT_VERSION})\n")
file(WRITE ${PROJECT_BINARY_DIR}/packaging/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/symbols
    ${PROJECT_BINARY_DIR}/packaging/shlibs ${PROJECT_BINARY_DIR}/packaging/triggers)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${library_package} (= ${PROJECT_VERSION})")

# Each package carries the licence in Debian's machine-readable form and the
# changelog, compressed without a time stamp so that builds are reproducible.
# The changelog's latest entry is this version's.
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^quartet \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog opens with \"${changelog_head}\", not version ${PROJECT_VERSION}")
endif()
configure_file(debian/changelog ${PROJECT_BINARY_DIR}/packaging/changelog COPYONLY)
execute_process(COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/packaging/changelog
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
foreach(component_package programs:quartet library:${library_package}
        development:libint-split-dev)
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES debian/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
# The library packages are Multi-Arch: same, which cpack cannot write itself.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/multi_arch.cmake)
include(CPack)
