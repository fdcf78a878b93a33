# vln_internal_library(<name> DIRS <folders...> [DEPS <targets...>])
# Builds the sources of the folders into a static, position-independent library that both
# libvelanor and the tests link. New source files are picked up without editing CMake.
function(vln_internal_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB dir_sources CONFIGURE_DEPENDS "${dir}/*.cpp")
    list(APPEND sources ${dir_sources})
    vln_unity_groups("${dir}" "${dir_sources}")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_compile_options(${name} PRIVATE ${VLN_WARNINGS})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    vln_build_speed(${name} "${PROJECT_SOURCE_DIR}/cmake/vln_precompiled.h" OFF)
    if(VLN_UNITY_BUILD)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# vln_unity_groups(<folder> <sources>)
# Puts the sources of one folder in unity batches of VLN_UNITY_BATCH_SIZE, never mixing folders:
# the rule that keeps batches compiling (no two sources define one name at namespace scope)
# then holds folder by folder, as it does for the tests.
function(vln_unity_groups dir sources)
  set(index 0)
  foreach(source IN LISTS sources)
    math(EXPR batch "${index} / ${VLN_UNITY_BATCH_SIZE}")
    string(MAKE_C_IDENTIFIER "${dir}_${batch}" group)
    set_property(SOURCE "${source}" PROPERTY UNITY_GROUP "${group}")
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()

# vln_test(<name> DIR <folder> [ROOMS <subfolders...>] DEPS <targets...> [OWN_DEFINITIONS])
# One GoogleTest executable per test folder with its rooms, registered with CTest as one test:
# starting a sanitized executable costs about a second, far more than most of its tests, so one
# run per folder keeps the suite's time in what the tests do. A failure names the failing case
# in the output (ctest --output-on-failure).
# The executables on the support library share the first one's precompiled header, made once
# per build instead of once each; one that adds compile definitions of its own (OWN_DEFINITIONS)
# could not use it and makes its own.
function(vln_test name)
  cmake_parse_arguments(ARG "OWN_DEFINITIONS" "DIR" "ROOMS;DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  foreach(room IN LISTS ARG_ROOMS)
    file(GLOB room_sources CONFIGURE_DEPENDS "${ARG_DIR}/${room}/*.cpp")
    list(APPEND sources ${room_sources})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE ${VLN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Only the tests built on the support library see the schema classes the headers include.
  if("vln_test_support" IN_LIST ARG_DEPS)
    get_property(donor GLOBAL PROPERTY VLN_TESTS_PRECOMPILED_HEADER_DONOR)
    if(donor AND NOT ARG_OWN_DEFINITIONS)
      vln_build_speed(${name} "" ${VLN_UNITY_BUILD})
      if(VLN_PRECOMPILE_HEADERS)
        target_precompile_headers(${name} REUSE_FROM ${donor})
      endif()
    else()
      vln_build_speed(${name} "${PROJECT_SOURCE_DIR}/cmake/vln_precompiled_tests.h" ${VLN_UNITY_BUILD})
      if(NOT donor AND NOT ARG_OWN_DEFINITIONS)
        set_property(GLOBAL PROPERTY VLN_TESTS_PRECOMPILED_HEADER_DONOR ${name})
      endif()
    endif()
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(VLN_SANITIZE_THREAD)
    # The Debian libraries run uninstrumented; their entries in the suppression file say why.
    # Any report left fails the executable (exit code 66).
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/thread-sanitizer.supp:second_deadlock_stack=1:history_size=4")
  endif()
endfunction()

# vln_build_speed(<target> <precompiled header or ""> <unity>)
# Unity batches (when <unity> is on) and precompiled headers (VLN_PRECOMPILE_HEADERS) for a target.
# Within a batch, the names one source defines at namespace scope are seen by the next: two
# sources that may share a batch (of one library folder, or of one test executable) never define
# the same name in an anonymous namespace, so that any batch size compiles.
function(vln_build_speed name header unity)
  if(unity)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VLN_UNITY_BATCH_SIZE})
  endif()
  if(VLN_PRECOMPILE_HEADERS AND header)
    target_precompile_headers(${name} PRIVATE "${header}")
  endif()
endfunction()
