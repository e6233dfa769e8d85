# Everything installed beside the two programs: the man pages and the README
# with the data directory of this configuration, the sample collection, the
# package documents, the systemd units, the cron example and the shell
# completion.

set(QUIPWELL_DATA_DIR "${CMAKE_INSTALL_FULL_DATADIR}/quipwell")
set(QUIPWELL_EXAMPLES_DIR "${CMAKE_INSTALL_FULL_DOCDIR}/examples")
set(QUIPWELL_BIN_DIR "${CMAKE_INSTALL_FULL_BINDIR}")
set(QUIPWELL_COMPLETION_DIR "${CMAKE_INSTALL_FULL_DATADIR}/bash-completion/completions")
# Debian 12 keeps the units of packages in /lib/systemd/system; under
# another prefix they go below it (systemd reads /usr/local/lib/systemd/system
# too).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QUIPWELL_UNIT_DIR /lib/systemd/system)
else()
  set(QUIPWELL_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The changelog's newest entry names the version being built.
file(STRINGS ${CMAKE_SOURCE_DIR}/dist/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^quipwell \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "dist/changelog starts with '${changelog_head}', not with version ${PROJECT_VERSION}")
endif()

# Pages and documents compressed the way Debian wants them: best
# compression, no file name or time stamp inside.
set(compressed_files)
function(quipwell_gzip source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND gzip -9n -c ${source} > ${output}
                     DEPENDS ${source} VERBATIM)
  set(compressed_files ${compressed_files} ${output} PARENT_SCOPE)
endfunction()

# The man pages carry @QUIPWELL_DATA_DIR@ where they name the sample
# collection, @QUIPWELL_EXAMPLES_DIR@ for the scheduling examples and
# @QUIPWELL_BIN_DIR@ for the program in them, @QUIPWELL_COMPLETION_DIR@ for
# the shell completion, @QUIPWELL_UNIT_DIR@ for the systemd units; the units
# and the example carry them too.
set(QUIPWELL_MAN_DIR ${CMAKE_BINARY_DIR}/man)
foreach(page quipwell.1 quipdat.1 quipwell.5)
  configure_file(${CMAKE_SOURCE_DIR}/man/${page} ${QUIPWELL_MAN_DIR}/${page} @ONLY)
  quipwell_gzip(${QUIPWELL_MAN_DIR}/${page} ${QUIPWELL_MAN_DIR}/${page}.gz)
endforeach()

# The README shows the sample collection and the examples where the package
# puts them; the installed copy names this configuration's directories. The
# design notes of docs/ stay in the source tree.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/README.md)
# The paragraph on the package's own layout is always about /usr and stays
# as it is.
file(READ ${CMAKE_SOURCE_DIR}/README.md readme)
set(layout_begin "<!-- the package's own layout")
set(layout_end "<!-- end of the package's own layout -->")
string(FIND "${readme}" "${layout_begin}" begin_at)
string(FIND "${readme}" "${layout_end}" end_at)
if(begin_at LESS 0 OR end_at LESS begin_at)
  message(FATAL_ERROR "README.md: the paragraph on the package's layout is not marked")
endif()
string(SUBSTRING "${readme}" 0 ${begin_at} readme_before)
math(EXPR layout_length "${end_at} - ${begin_at}")
string(SUBSTRING "${readme}" ${begin_at} ${layout_length} readme_layout)
string(SUBSTRING "${readme}" ${end_at} -1 readme_after)
foreach(part readme_before readme_after)
  string(REPLACE "/usr/share/quipwell/" "${QUIPWELL_DATA_DIR}/" ${part} "${${part}}")
  string(REPLACE "/usr/share/doc/quipwell/examples/" "${QUIPWELL_EXAMPLES_DIR}/" ${part} "${${part}}")
  string(REPLACE "/usr/bin/quipwell" "${QUIPWELL_BIN_DIR}/quipwell" ${part} "${${part}}")
endforeach()
set(readme "${readme_before}${readme_layout}${readme_after}")
file(WRITE ${CMAKE_BINARY_DIR}/doc/README.md.new "${readme}")
file(COPY_FILE ${CMAKE_BINARY_DIR}/doc/README.md.new ${CMAKE_BINARY_DIR}/doc/README.md ONLY_IF_DIFFERENT)

quipwell_gzip(${CMAKE_SOURCE_DIR}/dist/changelog ${CMAKE_BINARY_DIR}/doc/changelog.gz)
add_custom_target(quipwell_compressed_docs ALL DEPENDS ${compressed_files})

install(FILES ${QUIPWELL_MAN_DIR}/quipwell.1.gz ${QUIPWELL_MAN_DIR}/quipdat.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QUIPWELL_MAN_DIR}/quipwell.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES ${CMAKE_SOURCE_DIR}/data/thoughts.txt DESTINATION ${CMAKE_INSTALL_DATADIR}/quipwell)
install(FILES ${CMAKE_SOURCE_DIR}/dist/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
              ${CMAKE_BINARY_DIR}/doc/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(units)
foreach(unit quipwell@.service quipwell@.timer)
  configure_file(${CMAKE_SOURCE_DIR}/dist/systemd/${unit} ${CMAKE_BINARY_DIR}/systemd/${unit} @ONLY)
  list(APPEND units ${CMAKE_BINARY_DIR}/systemd/${unit})
endforeach()
install(FILES ${units} DESTINATION ${QUIPWELL_UNIT_DIR})
configure_file(${CMAKE_SOURCE_DIR}/dist/examples/quipwell.cron ${CMAKE_BINARY_DIR}/examples/quipwell.cron @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/examples/quipwell.cron DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_SOURCE_DIR}/dist/completion/quipdat ${CMAKE_SOURCE_DIR}/dist/completion/quipwell
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
