# The Debian packages: `cpack -G DEB` in the build folder makes, for /usr,
#
#   grazel_<version>_<arch>.deb           the component `grazel`: the tool,
#                                         its module and runtime in
#                                         /usr/lib/grazel, the manual pages,
#                                         the completion
#   python3-grazel_<version>_<arch>.deb   the component `python`: the package
#                                         in /usr/lib/python3/dist-packages,
#                                         linked to grazel's module and
#                                         runtime; depends on that very
#                                         version of grazel
#
# each with its copyright and changelog (packaging/debian/). Included after
# every install rule, so that CPack sees every component.
set(CPACK_PACKAGE_NAME grazel)
set(CPACK_PACKAGE_VENDOR "Grazel")
# The maintainer, as the changelog and copyright name them.
set(CPACK_PACKAGE_CONTACT "Grazel developers <grazel@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_GRAZEL_PACKAGE_NAME grazel)
set(CPACK_DEBIAN_GRAZEL_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_GRAZEL_DESCRIPTION "procedural scratch texture map: baker, editor and plug-in module
grazel bakes, previews, probes and saves a seeded field of straight scratches,
loading the texture plug-in module as its host does, and edits it live in a
web browser (grazel serve).")

if(TARGET grazel_python)
  set(CPACK_COMPONENT_PYTHON_DEPENDS grazel)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-grazel)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  # The binding is built for this interpreter's version alone.
  string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)$" "\\1" python_major ${GRAZEL_PYTHON_VERSION})
  string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)$" "\\2" python_minor ${GRAZEL_PYTHON_VERSION})
  math(EXPR python_next "${python_minor} + 1")
  set(CPACK_GRAZEL_PYTHON_DEPENDS
      "python3 (>= ${GRAZEL_PYTHON_VERSION}~), python3 (<< ${python_major}.${python_next}), python3-numpy")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS python3-distributed)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
      ${GRAZEL_DEBIAN_DIR}/python3-grazel/postinst ${GRAZEL_DEBIAN_DIR}/python3-grazel/prerm)
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python 3 module for the Grazel scratch texture map
The module grazel loads the Grazel plug-in module as its host does, sets a
map's parameters and bakes its outputs into NumPy arrays, the same values as
the grazel tool's images; grazel.batch bakes many variants on Dask.")
endif()

# Each package's shared-library dependencies, worked out by dpkg-shlibdeps
# on the built binaries when cpack runs (cmake/package_depends.cmake).
# CPack's own run is off: it would add ldconfig calls to grazel for its
# private runtime in /usr/lib/grazel.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_GRAZEL_SHLIBDEPS_DIR ${CMAKE_BINARY_DIR}/debian/shlibdeps)
string(CONCAT package_files
    "set(CPACK_GRAZEL_FILES \"$<TARGET_FILE:grazel>;$<TARGET_FILE:grazel_plugin>;$<TARGET_FILE:hostrt>\")\n"
    "set(CPACK_GRAZEL_RUNTIME_DIR \"$<TARGET_FILE_DIR:hostrt>\")\n")
if(TARGET grazel_python)
  string(APPEND package_files "set(CPACK_GRAZEL_PYTHON_FILES \"$<TARGET_FILE:grazel_python>\")\n")
endif()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/debian/package_files.cmake CONTENT "${package_files}")
set(CPACK_GRAZEL_PACKAGE_FILES ${CMAKE_BINARY_DIR}/debian/package_files.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_depends.cmake)
include(CPack)
