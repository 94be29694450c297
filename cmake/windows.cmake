# What a Windows build needs beyond the compiler: the resource compiler, the
# build machine's header-only packages, GoogleTest built from source, and
# standard streams in binary mode. Included by the top-level CMakeLists.txt
# when the target is Windows.

# Module resources (dialogs, string tables, version information) are
# compiled by windres from the same scripts the stand-in runtime reads.
enable_language(RC)

# Header-only packages (CLI11, nlohmann_json) have no Windows build of their
# own in Debian, and need none: the cross build finds the build machine's
# package files through links in the build folder, so that their include
# directory holds these headers alone, not the rest of /usr/include.
if(CMAKE_CROSSCOMPILING)
  set(native_headers ${CMAKE_BINARY_DIR}/native-headers)
  file(MAKE_DIRECTORY ${native_headers}/include ${native_headers}/share/cmake)
  foreach(entry CLI11:CLI nlohmann_json:nlohmann)
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 package)
    list(GET entry 1 include_dir)
    if(EXISTS /usr/share/cmake/${package} AND EXISTS /usr/include/${include_dir})
      file(CREATE_LINK /usr/share/cmake/${package} ${native_headers}/share/cmake/${package}
           SYMBOLIC)
      file(CREATE_LINK /usr/include/${include_dir} ${native_headers}/include/${include_dir}
           SYMBOLIC)
      set(${package}_DIR ${native_headers}/share/cmake/${package} CACHE PATH
          "${package} package folder, header-only, from the build machine")
    endif()
  endforeach()
endif()

# GoogleTest for the target: built here from Debian's source package
# (googletest, in /usr/src/googletest), which brings the GTest::gtest and
# GTest::gtest_main targets that find_package gives on Linux.
if(GRAZEL_BUILD_TESTS AND NOT TARGET GTest::gtest)
  set(GRAZEL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source folder")
  if(NOT EXISTS ${GRAZEL_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "The Windows build compiles GoogleTest from source and finds none in "
                        "${GRAZEL_GOOGLETEST_SOURCE}: install Debian's googletest package "
                        "(scripts/setup-debian does), or set GRAZEL_GOOGLETEST_SOURCE")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${GRAZEL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# grazel_binary_stdio: linked into the build's programs, so that they write
# "\n" line ends as on Linux (the C runtime's text mode would write "\r\n"):
# the tool's output is then the same bytes on both systems, and CTest reads
# the tests' lists of cases as it does on Linux.
add_library(grazel_binary_stdio INTERFACE)
target_sources(grazel_binary_stdio INTERFACE ${CMAKE_CURRENT_LIST_DIR}/binary_stdio.c)
