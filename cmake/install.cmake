# Installation and the Debian package.
#
#   <prefix>/bin/grazel                  the tool
#   <prefix>/lib/grazel/grazel.dlt       the plug-in module, which the tool
#   <prefix>/lib/grazel/libhostrt.so     finds beside itself or in ../lib/grazel,
#                                        and the stand-in host runtime
#   <prefix>/share/doc/grazel/           the README and its pictures
#   <prefix>/share/man/man1/             grazel.1.gz and grazel-COMMAND.1.gz,
#                                        the manual pages (cmake/manpages.cmake)
#   <prefix>/share/bash-completion/completions/grazel
#                                        the bash completion
#   <the interpreter's site directory>/grazel
#                                        the Python package (python/CMakeLists.txt)
#
# The run paths are relative ($ORIGIN), so the tree works wherever it is
# unpacked: the tool from PATH finds its module and both find the runtime.
# `cpack -G DEB` in the build folder makes grazel_<version>_<arch>.deb for
# /usr, its dependencies worked out by dpkg-shlibdeps. Everything but the
# Python package is the component `grazel`; the package is `python`.
set(GRAZEL_MODULE_DIR lib/grazel)
set(GRAZEL_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set_target_properties(grazel PROPERTIES INSTALL_RPATH "$ORIGIN/../${GRAZEL_MODULE_DIR}")
set_target_properties(grazel_plugin hostrt PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS grazel RUNTIME DESTINATION bin COMPONENT grazel)
install(TARGETS grazel_plugin hostrt
        LIBRARY DESTINATION ${GRAZEL_MODULE_DIR} COMPONENT grazel
        RUNTIME DESTINATION ${GRAZEL_MODULE_DIR} COMPONENT grazel)
install(FILES README.md DESTINATION share/doc/grazel COMPONENT grazel)
install(DIRECTORY docs/ DESTINATION share/doc/grazel/docs COMPONENT grazel)

# The manual pages, from the tool's own --help, and the bash completion,
# which asks the tool itself for its commands, options and parameters.
include(${CMAKE_CURRENT_LIST_DIR}/manpages.cmake)
install(FILES tools/completion/grazel.bash RENAME grazel
        DESTINATION share/bash-completion/completions COMPONENT grazel)

set(CPACK_PACKAGE_NAME grazel)
set(CPACK_PACKAGE_VENDOR "Grazel")
set(CPACK_PACKAGE_CONTACT "Grazel developers <grazel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "procedural scratch texture map: command-line baker and the plug-in module it loads")
set(CPACK_PACKAGE_DESCRIPTION
    "grazel bakes, previews, probes and saves a seeded field of straight scratches,\n\
loading the texture plug-in module as its host does.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
set(CPACK_GENERATOR DEB)
include(CPack)
