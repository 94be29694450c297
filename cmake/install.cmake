# Installation: `cmake --install build/default --prefix PREFIX`.
#
#   bin/grazel                               the tool
#   lib/grazel/grazel.dlt                    the plug-in module, which the tool
#   lib/grazel/libhostrt.so                  finds beside itself or in
#                                            ../lib/grazel, and the stand-in
#                                            host runtime
#   share/doc/grazel/                        the README, CHANGES.md and docs/
#                                            (the guides and their pictures),
#                                            the copyright and changelog
#   share/man/man1/grazel.1.gz, grazel-COMMAND.1.gz
#                                            the manual pages (cmake/manpages.cmake)
#   share/bash-completion/completions/grazel the bash completion
#   <the interpreter's site directory>/grazel
#                                            the Python package (python/CMakeLists.txt)
#
# The run paths are relative ($ORIGIN), so the tree works wherever it is
# unpacked: the tool from PATH finds its module and both find the runtime.
# Everything but the Python package is the component `grazel`; the package is
# `python`. cmake/package.cmake makes a Debian package of each.
set(GRAZEL_MODULE_DIR lib/grazel)
set(GRAZEL_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set_target_properties(grazel PROPERTIES INSTALL_RPATH "$ORIGIN/../${GRAZEL_MODULE_DIR}")
set_target_properties(grazel_plugin hostrt PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS grazel RUNTIME DESTINATION bin COMPONENT grazel)
install(TARGETS grazel_plugin hostrt
        LIBRARY DESTINATION ${GRAZEL_MODULE_DIR} COMPONENT grazel
        RUNTIME DESTINATION ${GRAZEL_MODULE_DIR} COMPONENT grazel)
install(FILES README.md CHANGES.md DESTINATION share/doc/grazel COMPONENT grazel)
install(DIRECTORY docs/ DESTINATION share/doc/grazel/docs COMPONENT grazel)

# The Debian changelog, compressed as Debian has it (gzip -9n: no name or
# time in the header, so the same text gives the same file).
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9n -c ${GRAZEL_DEBIAN_DIR}/changelog > ${CMAKE_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${GRAZEL_DEBIAN_DIR}/changelog
  COMMENT "Compressing the Debian changelog" VERBATIM)
add_custom_target(grazel_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/debian)
install(FILES ${GRAZEL_DEBIAN_DIR}/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
        DESTINATION share/doc/grazel COMPONENT grazel)

# The manual pages, from the tool's own --help, and the bash completion,
# which asks the tool itself for its commands, options and parameters.
include(${CMAKE_CURRENT_LIST_DIR}/manpages.cmake)
install(FILES tools/completion/grazel.bash RENAME grazel
        DESTINATION share/bash-completion/completions COMPONENT grazel)

# grazel_install_strip(COMPONENT FILE...): a stripped install (`cmake
# --install --strip`, and the packages') also drops each FILE's (a path under
# the prefix) .comment and bare .note sections, as Debian's own packages do;
# the build ID (.note.gnu.build-id) stays.
function(grazel_install_strip component)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(file ${ARGN})
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\"
                        COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
    endif()" COMPONENT ${component})
endfunction()
grazel_install_strip(grazel bin/$<TARGET_FILE_NAME:grazel>
                     ${GRAZEL_MODULE_DIR}/$<TARGET_FILE_NAME:grazel_plugin>
                     ${GRAZEL_MODULE_DIR}/$<TARGET_FILE_NAME:hostrt>)
