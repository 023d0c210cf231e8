# cpack -G DEB in the build folder: one Debian package with the programs, their
# manual pages and the scanner library.
set(CPACK_PACKAGE_NAME quartet)
set(CPACK_PACKAGE_VENDOR "The quartet project")
set(CPACK_PACKAGE_CONTACT "The quartet project <maintainers@quartet.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "exact small tools: integer splitting, vowel stripping, integer views")
# Debian wants the long description in lines of under 80 characters.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "vuvezeruz splits a text into integer tokens, tracing every byte it\n"
  "examines, and counts them; its scanner is also a static C library,\n"
  "int_split, with a CMake package and a pkg-config file. consonly echoes\n"
  "a file and rewrites it in place without its vowels. intbytes and\n"
  "intradix show the integers 3768 and 1056 byte by byte and in base 16.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
set(CPACK_STRIP_FILES ON)
# cpack asks dpkg for the architecture, which is the build machine's.
if(QUARTET_DEBIAN_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUARTET_DEBIAN_ARCHITECTURE})
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
include(CPack)
