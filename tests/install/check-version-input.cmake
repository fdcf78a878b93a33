# Fails unless a change of the public header makes the build configure again. The release it
# states reaches the shared library's file name, the pkg-config file and the CMake package only
# through a configure: a bump the build does not see leaves all three at the old release. The
# generator's rule that reruns CMake names the files it watches.
# Usage: cmake -DBUILD=<build folder> -DGENERATOR=<generator> -DHEADER=<public header>
#              -P check-version-input.cmake
cmake_minimum_required(VERSION 3.25)

# A file inside the build folder may be named relative to it (an in-source build).
file(RELATIVE_PATH relative_header "${BUILD}" "${HEADER}")
set(found FALSE)
if(GENERATOR MATCHES "Ninja")
  file(READ "${BUILD}/build.ninja" manifest)
  # Ninja continues a long line with a dollar sign before its end.
  string(REPLACE "$\n" "" manifest "${manifest}")
  string(REGEX MATCH "\nbuild build\\.ninja:[^\n]*" rule "${manifest}")
  foreach(path IN ITEMS "${HEADER}" "${relative_header}")
    string(REPLACE "$" "$$" path "${path}")
    string(REPLACE " " "$ " path "${path}")
    string(REPLACE ":" "$:" path "${path}")
    string(FIND "${rule} " " ${path} " position)
    if(position GREATER -1)
      set(found TRUE)
    endif()
  endforeach()
elseif(GENERATOR MATCHES "Makefiles")
  include("${BUILD}/CMakeFiles/Makefile.cmake")
  if(HEADER IN_LIST CMAKE_MAKEFILE_DEPENDS OR relative_header IN_LIST CMAKE_MAKEFILE_DEPENDS)
    set(found TRUE)
  endif()
endif()

if(NOT found)
  message(FATAL_ERROR "${HEADER} states the release, but a change of it does not configure ${BUILD} again")
endif()
message(STATUS "A change of ${HEADER} configures ${BUILD} again")
