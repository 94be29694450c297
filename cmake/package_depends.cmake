# Read by cpack before it packs (CPACK_PROJECT_CONFIG_FILE): each Debian
# package's shared-library dependencies, from dpkg-shlibdeps on the built
# binaries (cmake/package.cmake says why CPack's own run is off). The stand-in
# host runtime is found in the build's bin/ and belongs to no installed
# package: grazel ships it, and python3-grazel depends on grazel.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
include(${CPACK_GRAZEL_PACKAGE_FILES})

function(grazel_shlibdeps out)
  # dpkg-shlibdeps wants a source tree's debian/control; an empty one does.
  file(MAKE_DIRECTORY ${CPACK_GRAZEL_SHLIBDEPS_DIR}/debian)
  file(TOUCH ${CPACK_GRAZEL_SHLIBDEPS_DIR}/debian/control)
  execute_process(
    COMMAND dpkg-shlibdeps --ignore-missing-info -l${CPACK_GRAZEL_RUNTIME_DIR} -O ${ARGN}
    WORKING_DIRECTORY ${CPACK_GRAZEL_SHLIBDEPS_DIR}
    OUTPUT_VARIABLE found ERROR_VARIABLE errors RESULT_VARIABLE failed
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    message(FATAL_ERROR "dpkg-shlibdeps failed on ${ARGN}:\n${errors}")
  endif()
  string(REGEX REPLACE "^shlibs:Depends=" "" found "${found}")
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

grazel_shlibdeps(CPACK_DEBIAN_GRAZEL_PACKAGE_DEPENDS ${CPACK_GRAZEL_FILES})
if(CPACK_GRAZEL_PYTHON_FILES)
  grazel_shlibdeps(depends ${CPACK_GRAZEL_PYTHON_FILES})
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${CPACK_GRAZEL_PYTHON_DEPENDS}, ${depends}")
endif()
