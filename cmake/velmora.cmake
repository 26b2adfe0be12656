# Helpers shared by every subsystem folder.

# velmora_library(name SOURCES ... DEPS ... [UNITY n]): one static library per
# folder. UNITY n compiles its files n at a time: for folders of many light
# files that parse the same Asio and JSON headers, not for the Beast-heavy ones
# (those are split so that no file takes a minute).
function(velmora_library name)
  cmake_parse_arguments(ARG "" "UNITY" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(ARG_UNITY AND VELMORA_UNITY_BUILD)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ARG_UNITY})
    # In a unity file GCC sees the included .cpp files as headers, and a
    # coroutine frame holding a function's local lambda then "has no linkage".
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# velmora_test(name LABEL label SOURCES ... DEPS ... [HEAVY test ...] [EXCLUDE pattern ...]): one
# GoogleTest executable, registered with CTest under the given label.
#
# Each test tells CTest how many cores it keeps busy (PROCESSORS), so that
# `ctest -j N` never runs more work than N cores at once: a browser test drives
# a whole Chromium (about three busy processes), an end-to-end test the
# program and often its browser; the HEAVY tests of a unit program (documents
# of tens of megabytes, crash loops) take two.
function(velmora_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS;LABELS;HEAVY;EXCLUDE" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  # A few test files per translation unit: they parse the same Asio, JSON and
  # GoogleTest headers and instantiate the same templates, so compiling them
  # together costs about half. File-local names must differ between the files
  # of one test program.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${VELMORA_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 4)
  set(labels ${ARG_LABEL} ${ARG_LABELS})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # The sanitizer builds run slower by the factor of tests/support/time_scale.hpp.
  if(CMAKE_BUILD_TYPE STREQUAL "Tsan")
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 5")
  elseif(CMAKE_BUILD_TYPE STREQUAL "Sanitize")
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
  endif()
  if("browser" IN_LIST labels)
    set(processors 3)
  elseif("e2e" IN_LIST labels)
    set(processors 2)
  else()
    set(processors 1)
  endif()
  # Under an emulator every process start is slow (wine: 0.1-3 s), so a cross
  # build runs each program once as one CTest test, its failures in the log.
  if(CMAKE_CROSSCOMPILING)
    set(filter)
    if(ARG_EXCLUDE)
      list(JOIN ARG_EXCLUDE ":" excluded)
      set(filter "--gtest_filter=-${excluded}")
    endif()
    add_test(NAME ${name} COMMAND ${name} ${filter})
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${processors}
      ENVIRONMENT "VELMORA_BUILD_DIR=${PROJECT_BINARY_DIR};VELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${processors}
               ENVIRONMENT "VELMORA_BUILD_DIR=${PROJECT_BINARY_DIR};VELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_HEAVY)
    # Read by CTest after the discovered tests' own file, so the names exist.
    set(heavy_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_heavy.cmake")
    file(WRITE "${heavy_file}" "set_tests_properties(${ARG_HEAVY} PROPERTIES PROCESSORS 2)\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${heavy_file}")
  endif()
endfunction()

# velmora_bench(name SOURCES ... DEPS ...)
function(velmora_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
endfunction()
