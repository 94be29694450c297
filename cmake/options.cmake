# Compile options shared by every target, carried by INTERFACE targets so that
# each target states what it takes.

# grazel_warnings: the warning set, clean on GCC and Clang.
add_library(grazel_warnings INTERFACE)
if(MSVC)
  target_compile_options(grazel_warnings INTERFACE /W4)
else()
  target_compile_options(grazel_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow
                                                   -Wconversion -Wno-sign-conversion)
endif()
option(GRAZEL_WERROR "Treat warnings as errors" ON)
if(GRAZEL_WERROR AND NOT MSVC)
  target_compile_options(grazel_warnings INTERFACE -Werror)
endif()

# Single-precision arithmetic exactly as written, for every target (the
# system's code and the tests and tools that compare against it): no fused
# multiply-add (GCC contracts by default, and so did the host's own compiler
# in older releases) and never fast-math, so a seed gives the same field on
# every compiler.
if(MSVC)
  add_compile_options(/fp:precise /fp:contract-)
else()
  add_compile_options(-ffp-contract=off -fno-fast-math)
  # x87 arithmetic would round to extended precision; force SSE on 32-bit x86.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "i.86")
    add_compile_options(-msse2 -mfpmath=sse)
  endif()
endif()

# grazel_pattern_math: the pattern's own math flags. The library's square
# roots set no errno (-fno-fast-math turns math-errno back on after anything
# a user gives), so std::sqrt is one instruction with no call beside it; the
# results are the same, only the error reporting that nothing reads goes.
add_library(grazel_pattern_math INTERFACE)
if(NOT MSVC)
  target_compile_options(grazel_pattern_math INTERFACE -fno-math-errno)
endif()

# Sanitizer builds: GRAZEL_SANITIZE=address,undefined or thread.
set(GRAZEL_SANITIZE "" CACHE STRING "Sanitizers to build with (-fsanitize=...)")
if(GRAZEL_SANITIZE)
  add_compile_options(-fsanitize=${GRAZEL_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${GRAZEL_SANITIZE})
endif()

# Image files. PNG (libpng: the host's bitmap map, the tool's images) and
# OpenEXR (the tool's images) are on where the library is found and off
# otherwise: Debian has neither for MinGW, so the Windows build goes without.
# Without one, what needs it refuses with "this build has no PNG support"
# (or EXR); everything else builds.
find_package(PNG QUIET)
option(GRAZEL_WITH_PNG "Read and write PNG images (libpng)" ${PNG_FOUND})
if(GRAZEL_WITH_PNG AND NOT PNG_FOUND)
  message(FATAL_ERROR "GRAZEL_WITH_PNG is on but libpng was not found (Debian: libpng-dev)")
endif()
find_package(OpenEXR CONFIG QUIET)
option(GRAZEL_WITH_EXR "Write OpenEXR images" ${OpenEXR_FOUND})
if(GRAZEL_WITH_EXR AND NOT OpenEXR_FOUND)
  message(FATAL_ERROR "GRAZEL_WITH_EXR is on but OpenEXR was not found (Debian: libopenexr-dev)")
endif()
