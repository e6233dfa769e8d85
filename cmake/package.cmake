# The Debian package, made by `cpack -G DEB` (scripts/package runs it on a
# Release build configured for /usr).

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quipwell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quipwell developers <quipwell@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "random Deep Thoughts for a bulletin-board menu")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Quipwell keeps a collection of short humorous quips in a file of fixed\n\
630-byte records. Each normal run picks one at random and writes it,\n\
centred and with heart-code colours, into the menu file that the board's\n\
host program shows its callers; `quipwell ADD' shows a full-screen form\n\
for typing a new one. The files are byte-compatible with those of the DOS\n\
program of the same design (code page 437, CR LF line ends).\n\
.\n\
The companion tool quipdat imports, exports, lists, shows, removes and\n\
checks the thoughts of a collection.")
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies come from the binaries, through dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The units go to an absolute place (/lib/systemd/system), staged like the
# rest.
set(CPACK_SET_DESTDIR ON)
# The maintainer scripts tell a running systemd of new, changed or removed
# units, stop the boards' timers on removal, and on purge remove the links
# that enabled them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/dist/debian/postinst ${CMAKE_SOURCE_DIR}/dist/debian/prerm
    ${CMAKE_SOURCE_DIR}/dist/debian/postrm)
# unibilium (LGPL-3+) is linked in statically: Built-Using names the source
# version it came from. CPack writes no such field, so the package is opened
# and closed again with it once CPack has made it.
execute_process(COMMAND dpkg-query -W "--showformat=\${source:Package} (= \${source:Version})" libunibilium-dev
                OUTPUT_VARIABLE CPACK_QUIPWELL_BUILT_USING RESULT_VARIABLE built_using_status ERROR_QUIET)
if(NOT built_using_status EQUAL 0 OR NOT CPACK_QUIPWELL_BUILT_USING MATCHES "^unibilium \\(= [^)]+\\)$")
  message(STATUS "unibilium comes from no Debian package here: the package gets no Built-Using field")
  set(CPACK_QUIPWELL_BUILT_USING "")
endif()
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/built_using.cmake)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
