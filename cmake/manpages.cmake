# The manual pages, grazel.1 and grazel-COMMAND.1 for each command, made from
# the built tool's --help by cmake/manpages.sh (help2man) into
# build/<preset>/man/man1, and installed into share/man/man1. Whatever
# commands and options the tool's help shows, the pages show.
find_program(HELP2MAN_EXECUTABLE help2man)
if(NOT HELP2MAN_EXECUTABLE)
  message(STATUS "manual pages: no help2man (Debian: help2man); the pages are not made")
  return()
endif()
# The pages' date: the release's, from the top entry of the Debian changelog.
file(STRINGS ${GRAZEL_DEBIAN_DIR}/changelog release_lines REGEX "^ -- ")
list(GET release_lines 0 release_line)
string(REGEX REPLACE "^ -- [^>]*>  " "" GRAZEL_RELEASE_DATE "${release_line}")

set(GRAZEL_MAN_DIR ${CMAKE_BINARY_DIR}/man)
add_custom_command(
  OUTPUT ${GRAZEL_MAN_DIR}/man1/grazel.1.gz
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/manpages.sh $<TARGET_FILE:grazel> ${PROJECT_VERSION}
          ${GRAZEL_RELEASE_DATE} ${GRAZEL_MAN_DIR}
  DEPENDS grazel ${CMAKE_CURRENT_LIST_DIR}/manpages.sh ${GRAZEL_DEBIAN_DIR}/changelog
  COMMENT "Making the manual pages from the tool's help" VERBATIM)
add_custom_target(grazel_manpages ALL DEPENDS ${GRAZEL_MAN_DIR}/man1/grazel.1.gz)
install(DIRECTORY ${GRAZEL_MAN_DIR}/man1 DESTINATION share/man COMPONENT grazel)
