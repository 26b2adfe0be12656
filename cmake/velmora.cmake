# Helpers shared by every subsystem folder.

# velmora_library(name SOURCES ... DEPS ... [UNITY n]): one static library per
# folder. UNITY n compiles its files n at a time: for folders of many light
# files that parse the same Asio and JSON headers. The Beast-heavy folders name
# their groups instead (velmora_compile_together).
function(velmora_library name)
  cmake_parse_arguments(ARG "" "UNITY" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(ARG_UNITY AND VELMORA_UNITY_BUILD)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ARG_UNITY})
    # In a unity file GCC sees the included .cpp files as headers, and a
    # coroutine frame holding a function's local lambda then "has no linkage".
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# velmora_compile_together(target file...): those files of the target are
# compiled as one translation unit; the target's other files stay on their
# own. For Beast-heavy files that instantiate the same stream and message
# templates: apart, each parses and optimizes them again, and together they
# take about half the compiler's time (what counts on a two-core machine),
# for a longer single file.
function(velmora_compile_together target)
  if(NOT VELMORA_UNITY_BUILD)
    return()
  endif()
  list(GET ARGN 0 first)
  string(MAKE_C_IDENTIFIER "${first}" group)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # See velmora_library: GCC takes the included files for headers.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  set_source_files_properties(${ARGN} PROPERTIES UNITY_GROUP ${group})
endfunction()

# velmora_test(name LABEL label PLATFORMS platform... [NOT_ON platform reason ...]
#              SOURCES ... DEPS ... [PROGRAMS NAME=target ...] [NEEDS target ...]
#              [DEFINES NAME=value ...] [ENVIRONMENT NAME=value ...]
#              [LABELS label ...] [HEAVY test ...] [TIMEOUT s] [ONE_TEST]
#              [WINDOWS_PROGRAM program] [LEAVE_OUT platform case reason ...]
#              [WINE_SKIP case reason ...]):
# one GoogleTest program, every platform difference of it in this one
# declaration (a test folder has no if(WIN32) of its own, a test file no
# #ifdef _WIN32 around a case: tests/platform_words.cmake fails the
# configuration on either).
# - PLATFORMS: where it runs, `linux` and/or `windows` (the Windows build runs
#   under wine here). Elsewhere the program is not built, and NOT_ON says why.
# - SOURCES, DEPS, PROGRAMS, NEEDS, DEFINES, ENVIRONMENT: on every platform;
#   each also as LINUX_x and WINDOWS_x for that platform alone (a case that
#   cannot compile elsewhere lives in a file named *_linux_test.cpp or
#   *_win_test.cpp, given as LINUX_SOURCES or WINDOWS_SOURCES).
# - PROGRAMS NAME=target: the target's file as the string macro NAME, built first.
# - NEEDS: targets built first that the program finds by itself (beside another).
# - ENVIRONMENT: what its runs are given, beside VELMORA_BUILD_DIR and
#   VELMORA_SOURCE_DIR.
# - LEAVE_OUT platform case reason: a case (or GoogleTest pattern) not run on
#   that platform, and why.
# - WINE_SKIP case reason: a case of the Windows build that wine cannot run;
#   left out where the Windows programs run under an emulator, run on Windows.
# Every program, case and wine skip left out, of both platforms, is listed in
# the build folder's left-out-tests.txt, whichever platform configured it.
# - ONE_TEST: one CTest test for the whole program (one peer start shared by
#   all its cases). Under an emulator every program is one CTest test anyway.
# - WINDOWS_PROGRAM: on Windows the cases are linked into this program,
#   beside those of the other declarations that name it (velmora_test_programs
#   makes them): a static Windows link costs seconds a program, so the Windows
#   suite keeps a few programs, one a test area. Each declaration's files are
#   still compiled together only with each other, and a macro the members
#   define differently fails the configuration.
#
# Each test tells CTest how many cores it keeps busy (PROCESSORS), so that
# `ctest -j N` never runs more work than N cores at once: a browser test drives
# a whole Chromium (about three busy processes), an end-to-end test the
# program and often its browser; the HEAVY tests of a unit program (documents
# of tens of megabytes, crash loops) take two.
set(VELMORA_TEST_PER_PLATFORM SOURCES DEPS PROGRAMS NEEDS DEFINES ENVIRONMENT)
function(velmora_test name)
  set(lists PLATFORMS NOT_ON LABELS HEAVY LEAVE_OUT WINE_SKIP)
  foreach(what IN LISTS VELMORA_TEST_PER_PLATFORM)
    list(APPEND lists ${what} LINUX_${what} WINDOWS_${what})
  endforeach()
  cmake_parse_arguments(ARG "ONE_TEST" "LABEL;TIMEOUT;WINDOWS_PROGRAM" "${lists}" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "velmora_test(${name}): unknown words ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  _velmora_platforms(${name} "${ARG_PLATFORMS}" "${ARG_NOT_ON}" here)
  set(windows_program ${name})
  if(ARG_WINDOWS_PROGRAM)
    set(windows_program "${name} (in ${ARG_WINDOWS_PROGRAM})")
  endif()
  _velmora_left_out_program(${name} "${windows_program}" "${ARG_NOT_ON}")

  list(LENGTH ARG_LEAVE_OUT count)
  math(EXPR rest "${count} % 3")
  if(NOT rest EQUAL 0)
    message(FATAL_ERROR "velmora_test(${name}): LEAVE_OUT takes a platform, a case and a reason each")
  endif()
  list(LENGTH ARG_WINE_SKIP wine_count)
  math(EXPR rest "${wine_count} % 2")
  if(NOT rest EQUAL 0)
    message(FATAL_ERROR "velmora_test(${name}): WINE_SKIP takes a case and a reason each")
  endif()
  if(ARG_WINE_SKIP AND NOT "windows" IN_LIST ARG_PLATFORMS)
    message(FATAL_ERROR "velmora_test(${name}): WINE_SKIP on a program that does not run on Windows")
  endif()
  set(left_out)
  set(i 0)
  while(i LESS count)
    list(GET ARG_LEAVE_OUT ${i} platform)
    math(EXPR j "${i} + 1")
    list(GET ARG_LEAVE_OUT ${j} case)
    math(EXPR k "${i} + 2")
    list(GET ARG_LEAVE_OUT ${k} reason)
    if(NOT platform IN_LIST ARG_PLATFORMS)
      message(FATAL_ERROR "velmora_test(${name}): ${case} is left out on ${platform}, where the program does not run")
    endif()
    if(platform STREQUAL "windows")
      set_property(GLOBAL APPEND PROPERTY VELMORA_LEFT_OUT_windows "${windows_program}: ${case}: ${reason}")
    else()
      set_property(GLOBAL APPEND PROPERTY VELMORA_LEFT_OUT_linux "${name}: ${case}: ${reason}")
    endif()
    if(platform STREQUAL here)
      list(APPEND left_out ${case})
    endif()
    math(EXPR i "${i} + 3")
  endwhile()
  set(i 0)
  while(i LESS wine_count)
    list(GET ARG_WINE_SKIP ${i} case)
    math(EXPR j "${i} + 1")
    list(GET ARG_WINE_SKIP ${j} reason)
    set_property(GLOBAL APPEND PROPERTY VELMORA_LEFT_OUT_wine "${windows_program}: ${case}: ${reason}")
    if(here STREQUAL "windows" AND CMAKE_CROSSCOMPILING_EMULATOR)
      list(APPEND left_out ${case})
    endif()
    math(EXPR i "${i} + 2")
  endwhile()
  # A platform's own files hold cases the other platform has not.
  foreach(platform linux windows)
    string(TOUPPER "${platform}" PLATFORM)
    set(files)
    foreach(source IN LISTS ARG_${PLATFORM}_SOURCES)
      if(NOT source MATCHES "^\\$<")
        list(APPEND files ${source})
      endif()
    endforeach()
    if(files AND platform IN_LIST ARG_PLATFORMS)
      list(JOIN files ", " files)
      set(other linux)
      set(shown ${name})
      set(title Windows)
      if(platform STREQUAL "linux")
        set(other windows)
        set(shown ${windows_program})
        set(title Linux)
      endif()
      set_property(GLOBAL APPEND PROPERTY VELMORA_LEFT_OUT_${other} "${shown}: the cases of ${files}: ${title}'s own, compiled there only")
    endif()
  endforeach()
  if(NOT here IN_LIST ARG_PLATFORMS)
    return()
  endif()

  string(TOUPPER "${here}" HERE)
  foreach(what IN LISTS VELMORA_TEST_PER_PLATFORM)
    list(APPEND ARG_${what} ${ARG_${HERE}_${what}})
  endforeach()
  set(sources ${ARG_SOURCES})
  foreach(program IN LISTS ARG_PROGRAMS)
    string(REPLACE "=" ";" parts "${program}")
    list(GET parts 0 macro)
    list(GET parts 1 target)
    list(APPEND ARG_DEFINES "${macro}=\"$<TARGET_FILE:${target}>\"")
    list(APPEND ARG_NEEDS ${target})
  endforeach()
  set(labels ${ARG_LABEL} ${ARG_LABELS})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()

  if(here STREQUAL "windows" AND ARG_WINDOWS_PROGRAM)
    # Kept for velmora_test_programs, which makes the program and its test.
    set(group ${ARG_WINDOWS_PROGRAM})
    set(absolute)
    foreach(source IN LISTS sources)
      if(source MATCHES "^\\$<" OR IS_ABSOLUTE "${source}")
        list(APPEND absolute "${source}")
      else()
        list(APPEND absolute "${CMAKE_CURRENT_SOURCE_DIR}/${source}")
      endif()
    endforeach()
    get_property(known GLOBAL PROPERTY VELMORA_TEST_PROGRAMS)
    if(NOT group IN_LIST known)
      set_property(GLOBAL APPEND PROPERTY VELMORA_TEST_PROGRAMS ${group})
    endif()
    set_property(GLOBAL APPEND PROPERTY VELMORA_TEST_PROGRAM_${group}_MEMBERS ${name})
    set_property(GLOBAL PROPERTY VELMORA_TEST_MEMBER_${name}_SOURCES "${absolute}")
    foreach(what DEPS DEFINES NEEDS ENVIRONMENT)
      set_property(GLOBAL APPEND PROPERTY VELMORA_TEST_PROGRAM_${group}_${what} "${ARG_${what}}")
    endforeach()
    set_property(GLOBAL APPEND PROPERTY VELMORA_TEST_PROGRAM_${group}_LEFT_OUT "${left_out}")
    set_property(GLOBAL APPEND PROPERTY VELMORA_TEST_PROGRAM_${group}_LABELS "${labels}")
    set_property(GLOBAL PROPERTY VELMORA_TEST_MEMBER_${name}_TIMEOUT ${ARG_TIMEOUT})
    return()
  endif()

  add_executable(${name} ${sources})
  # Its cases can name the program they run in.
  target_compile_definitions(${name} PRIVATE VELMORA_TEST_PROGRAM="${name}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  # All its test files in one translation unit: they parse the same Asio, JSON
  # and GoogleTest headers and instantiate the same templates, which is most
  # of what a test file costs, so nine files compile in about the time of
  # four. File-local names must differ between the files of one test program.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${VELMORA_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 0)
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
  if(ARG_NEEDS)
    add_dependencies(${name} ${ARG_NEEDS})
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
  set(environment "VELMORA_BUILD_DIR=${PROJECT_BINARY_DIR};VELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${ARG_ENVIRONMENT})
  set(filter)
  if(left_out)
    list(JOIN left_out ":" excluded)
    set(filter "-${excluded}")
  endif()
  # Under an emulator every process start is slow (wine: 0.1-3 s), so a cross
  # build runs each program once as one CTest test, its failures in the log.
  if(CMAKE_CROSSCOMPILING OR ARG_ONE_TEST)
    if(filter)
      set(filter "--gtest_filter=${filter}")
    endif()
    add_test(NAME ${name} COMMAND ${name} ${filter})
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${processors}
                                            ENVIRONMENT "${environment}")
    return()
  endif()
  set(discover_filter)
  if(filter)
    set(discover_filter TEST_FILTER "${filter}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    ${discover_filter}
    PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${processors} ENVIRONMENT "${environment}")
  if(ARG_HEAVY)
    # Read by CTest after the discovered tests' own file, so the names exist.
    set(heavy_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_heavy.cmake")
    file(WRITE "${heavy_file}" "set_tests_properties(${ARG_HEAVY} PROPERTIES PROCESSORS 2)\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${heavy_file}")
  endif()
endfunction()

# The Windows programs that velmora_test declarations joined (WINDOWS_PROGRAM),
# each with one CTest test: called once, after every test folder.
function(velmora_test_programs)
  get_property(programs GLOBAL PROPERTY VELMORA_TEST_PROGRAMS)
  foreach(program IN LISTS programs)
    get_property(members GLOBAL PROPERTY VELMORA_TEST_PROGRAM_${program}_MEMBERS)
    foreach(what DEPS DEFINES NEEDS ENVIRONMENT LEFT_OUT LABELS)
      get_property(${what} GLOBAL PROPERTY VELMORA_TEST_PROGRAM_${program}_${what})
      list(REMOVE_DUPLICATES ${what})
      list(FILTER ${what} EXCLUDE REGEX "^$")
    endforeach()
    # One value a macro: two members that need different ones cannot share
    # the program.
    foreach(define IN LISTS DEFINES)
      string(REGEX REPLACE "=.*" "" macro "${define}")
      foreach(other IN LISTS DEFINES)
        if(other MATCHES "^${macro}=" AND NOT other STREQUAL define)
          message(FATAL_ERROR "${program}: its members define ${macro} differently (${define}, ${other})")
        endif()
      endforeach()
    endforeach()
    add_executable(${program})
    target_compile_definitions(${program} PRIVATE VELMORA_TEST_PROGRAM="${program}")
    foreach(member IN LISTS members)
      get_property(sources GLOBAL PROPERTY VELMORA_TEST_MEMBER_${member}_SOURCES)
      target_sources(${program} PRIVATE ${sources})
      # All files of the program in one translation unit, as on Linux: file-local
      # names differ across the program's declarations too.
      foreach(source IN LISTS sources)
        if(NOT source MATCHES "^\\$<")
          set_source_files_properties(${source} PROPERTIES UNITY_GROUP ${program})
        endif()
      endforeach()
    endforeach()
    target_link_libraries(${program} PRIVATE ${DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${program} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
    set_target_properties(${program} PROPERTIES UNITY_BUILD ${VELMORA_UNITY_BUILD} UNITY_BUILD_MODE GROUP)
    target_compile_definitions(${program} PRIVATE ${DEFINES})
    if(NEEDS)
      add_dependencies(${program} ${NEEDS})
    endif()
    # It runs its members one after another: each member's time, and the
    # most cores any of them keeps busy.
    set(timeout 0)
    foreach(member IN LISTS members)
      get_property(member_timeout GLOBAL PROPERTY VELMORA_TEST_MEMBER_${member}_TIMEOUT)
      math(EXPR timeout "${timeout} + ${member_timeout}")
    endforeach()
    if("browser" IN_LIST LABELS)
      set(processors 3)
    elseif("e2e" IN_LIST LABELS)
      set(processors 2)
    else()
      set(processors 1)
    endif()
    set(filter)
    if(LEFT_OUT)
      list(JOIN LEFT_OUT ":" excluded)
      set(filter "--gtest_filter=-${excluded}")
    endif()
    add_test(NAME ${program} COMMAND ${program} ${filter})
    set_tests_properties(${program} PROPERTIES LABELS "${LABELS}" TIMEOUT ${timeout} PROCESSORS ${processors}
      ENVIRONMENT "VELMORA_BUILD_DIR=${PROJECT_BINARY_DIR};VELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${ENVIRONMENT})
  endforeach()
endfunction()

# Where a declaration's program is built: `here` (linux or windows) is set in
# the caller; every platform it is not built on needs a reason in NOT_ON.
function(_velmora_platforms name platforms not_on here_var)
  if(NOT platforms)
    message(FATAL_ERROR "${name}: PLATFORMS names where it runs")
  endif()
  foreach(platform IN LISTS platforms)
    if(NOT platform MATCHES "^(linux|windows)$")
      message(FATAL_ERROR "${name}: unknown platform ${platform}")
    endif()
  endforeach()
  list(LENGTH not_on count)
  math(EXPR rest "${count} % 2")
  if(NOT rest EQUAL 0)
    message(FATAL_ERROR "${name}: NOT_ON takes a platform and a reason each")
  endif()
  set(absent)
  set(i 0)
  while(i LESS count)
    list(GET not_on ${i} platform)
    if(platform IN_LIST platforms OR NOT platform MATCHES "^(linux|windows)$")
      message(FATAL_ERROR "${name}: NOT_ON ${platform}, which is not a platform it leaves out")
    endif()
    list(APPEND absent ${platform})
    math(EXPR i "${i} + 2")
  endwhile()
  foreach(platform linux windows)
    if(NOT platform IN_LIST platforms AND NOT platform IN_LIST absent)
      message(FATAL_ERROR "${name}: not built on ${platform}: NOT_ON ${platform} says why")
    endif()
  endforeach()
  if(WIN32)
    set(${here_var} windows PARENT_SCOPE)
  else()
    set(${here_var} linux PARENT_SCOPE)
  endif()
endfunction()

# Lists the platforms a program is not built on, with NOT_ON's reasons.
function(_velmora_left_out_program name windows_name not_on)
  list(LENGTH not_on count)
  set(i 0)
  while(i LESS count)
    list(GET not_on ${i} platform)
    math(EXPR j "${i} + 1")
    list(GET not_on ${j} reason)
    set(shown ${name})
    if(platform STREQUAL "windows")
      set(shown ${windows_name})
    endif()
    set_property(GLOBAL APPEND PROPERTY VELMORA_LEFT_OUT_${platform} "${shown}: the whole program: ${reason}")
    math(EXPR i "${i} + 2")
  endwhile()
endfunction()

# velmora_test_helper(name PLATFORMS platform... [NOT_ON platform reason ...]
#                     SOURCES ... [DEPS ...] [LINUX_x / WINDOWS_x of those]):
# a program the tests start (a peer, a child to kill), on the platforms whose
# tests use it.
function(velmora_test_helper name)
  cmake_parse_arguments(ARG "" "" "PLATFORMS;NOT_ON;SOURCES;DEPS;LINUX_SOURCES;LINUX_DEPS;WINDOWS_SOURCES;WINDOWS_DEPS"
                        ${ARGN})
  _velmora_platforms(${name} "${ARG_PLATFORMS}" "${ARG_NOT_ON}" here)
  if(NOT here IN_LIST ARG_PLATFORMS)
    return()
  endif()
  string(TOUPPER "${here}" HERE)
  add_executable(${name} ${ARG_SOURCES} ${ARG_${HERE}_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ${ARG_${HERE}_DEPS})
endfunction()

# velmora_test_run(name PLATFORMS platform... [NOT_ON platform reason ...]
#                  COMMAND ... [ENVIRONMENT NAME=value ...] [PROPERTIES ...]):
# a CTest test that is no GoogleTest program of its own (a script, another
# run of a program with other surroundings), declared as the programs are.
function(velmora_test_run name)
  cmake_parse_arguments(ARG "" "" "PLATFORMS;NOT_ON;COMMAND;ENVIRONMENT;PROPERTIES" ${ARGN})
  _velmora_platforms(${name} "${ARG_PLATFORMS}" "${ARG_NOT_ON}" here)
  _velmora_left_out_program(${name} ${name} "${ARG_NOT_ON}")
  if(NOT here IN_LIST ARG_PLATFORMS)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  if(ARG_PROPERTIES)
    set_tests_properties(${name} PROPERTIES ${ARG_PROPERTIES})
  endif()
  if(ARG_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()

# velmora_fuzz_target(name LABEL label PLATFORMS platform... [NOT_ON platform reason ...]
#                     SOURCES ... DEPS ... INPUTS folder... [FUZZ_ARGUMENTS ...]):
# a fuzz target, the LLVMFuzzerTestOneInput of SOURCES, and the folders of
# the source tree that hold its inputs: its seeds and the inputs that once
# failed. The fuzz build (scripts/fuzz.sh, clang) links it with libFuzzer as
# a bounded fuzzing session (label fuzz) that starts from those inputs, with
# FUZZ_ARGUMENTS. Every other build links it with the replay driver
# (tests/support/fuzz_replay.cpp) as the program and test <name>_replay of
# LABEL, declared as the test programs are, that runs each of those inputs
# once: the target is built by the suite's own compiler, and an input that
# crashes or aborts fails it.
function(velmora_fuzz_target name)
  cmake_parse_arguments(ARG "" "LABEL" "PLATFORMS;NOT_ON;SOURCES;DEPS;INPUTS;FUZZ_ARGUMENTS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS OR NOT ARG_LABEL OR NOT ARG_INPUTS)
    message(FATAL_ERROR "velmora_fuzz_target(${name}): LABEL and INPUTS are needed, and no other words (${ARG_UNPARSED_ARGUMENTS})")
  endif()
  set(inputs)
  foreach(folder IN LISTS ARG_INPUTS)
    if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${folder})
      message(FATAL_ERROR "velmora_fuzz_target(${name}): ${folder} is no folder")
    endif()
    list(APPEND inputs ${PROJECT_SOURCE_DIR}/${folder})
  endforeach()
  if(VELMORA_BUILD_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # New inputs go to a working corpus in the build folder; the checked-in
    # ones are read only.
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
    file(MAKE_DIRECTORY ${corpus})
    add_test(NAME ${name}
      COMMAND ${name} -max_total_time=${VELMORA_FUZZ_SECONDS} -rss_limit_mb=2048 -print_final_stats=1
              ${ARG_FUZZ_ARGUMENTS} ${corpus} ${inputs})
    # The session's length, and time to load the inputs and to end one run.
    math(EXPR timeout "${VELMORA_FUZZ_SECONDS} + 120")
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${timeout})
    return()
  endif()
  _velmora_platforms(${name} "${ARG_PLATFORMS}" "${ARG_NOT_ON}" here)
  _velmora_left_out_program(${name}_replay ${name}_replay "${ARG_NOT_ON}")
  if(NOT here IN_LIST ARG_PLATFORMS)
    return()
  endif()
  set(replay ${name}_replay)
  add_executable(${replay} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay.cpp)
  target_link_libraries(${replay} PRIVATE ${ARG_DEPS} velmora_platform)
  target_include_directories(${replay} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  add_test(NAME ${replay} COMMAND ${replay} ${inputs})
  set_tests_properties(${replay} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 300)
endfunction()

# The build folder's left-out-tests.txt: what each platform leaves out, with
# its reasons, from the declarations (the same text from either build).
function(velmora_write_left_out file)
  set(text "")
  foreach(section "linux;Linux" "windows;Windows" "wine;Windows under wine (run on Windows itself)")
    list(GET section 0 key)
    list(GET section 1 title)
    get_property(lines GLOBAL PROPERTY VELMORA_LEFT_OUT_${key})
    list(SORT lines)
    list(LENGTH lines count)
    string(APPEND text "# Left out on ${title}: ${count}\n")
    foreach(line IN LISTS lines)
      string(APPEND text "${line}\n")
    endforeach()
  endforeach()
  file(WRITE ${file} "${text}")
endfunction()

# velmora_bench(name SOURCES ... DEPS ...)
function(velmora_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
endfunction()
