# Each target sees only the folders it may include. Nothing puts the source
# root on an include path; instead grazel_include_folders() gives a target
# its own include root in the build tree holding links to the source paths
# it exposes, so that "host/texmap.h" resolves for the targets that link
# `host` and for no other, "standin/..." only for those that link `hostrt`,
# and so on. scripts/check-layers states the same rules for the sources.

# grazel_include_folders(<target> <INTERFACE|PUBLIC|PRIVATE> <path>...):
# <build>/include/<target>/<path> links to <source>/<path> for each path (a
# folder, or a single header), and that root goes on <target>'s include path
# with the given scope. Where the file system cannot link, the path is
# copied (then a configure refreshes it).
function(grazel_include_folders target scope)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  foreach(path IN LISTS ARGN)
    set(link ${root}/${path})
    get_filename_component(parent ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${path} ${link} SYMBOLIC COPY_ON_ERROR)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()
