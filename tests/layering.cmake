# The layering rules of src/README.md over what each file of the build writes,
# run as the test "layering": each break is printed, and any fails it.
#   cmake -DSOURCE_DIR=<src> -DBUILD_DIR=<build> -DCHECK=<layering_check>
#         -DWORK_DIR=<scratch> [-DDEPS=<depfiles>] [-DMAKE_PROGRAM=<ninja>]
#         [-DCHECK_SOURCE=<its source> -DHOST_CXX=<compiler>] -P tests/layering.cmake
# Without DEPS it reads the build's own dependency lists (`ninja -t deps`):
# which files of src/ and of the build's generated sources the build compiles,
# and what the compiler resolved for each object, in seconds.
#
# 1. A file includes only its own folder and the folders src/layers.cmake
#    allows it (and what those reach), judged by the folder of the file that
#    writes the include: a header by its own, a .cpp by its own, in a unity
#    batch too.
# 2. A system header written in a file that is not per-OS is the standard
#    library's (C++'s and C's), the compiler's or a listed library's (outside
#    asio's posix/ and windows/): any other (Win32's, POSIX's, X11's,
#    PulseAudio's) only in per-OS files: a name ending in _linux or _win, a
#    folder ending in _linux or _windows, or a listed per-OS file; and no
#    other file includes a per-OS header of ours.
# 3. No sentence for people in base/ or platform/: none of their string
#    literals holds a Polish letter, written or escaped. Comments may.
# The checker's head comment says how it reads directives and resolves them.
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE_DIR BUILD_DIR CHECK WORK_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
include("${SOURCE_DIR}/layers.cmake")
file(MAKE_DIRECTORY "${WORK_DIR}")

# A cross build has no program for this machine: the checker is compiled here,
# by the host's compiler, when missing or older than its source.
if(CHECK_SOURCE AND (NOT EXISTS "${CHECK}" OR "${CHECK_SOURCE}" IS_NEWER_THAN "${CHECK}"))
  execute_process(COMMAND "${HOST_CXX}" -std=c++20 -O1 -I${SOURCE_DIR} -o "${CHECK}" "${CHECK_SOURCE}"
                          "${SOURCE_DIR}/base/text.cpp"
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the checker did not compile with ${HOST_CXX}:\n${err}")
  endif()
endif()

# The rules, one a line, for the checker.
set(rules "")
foreach(layer IN LISTS VELMORA_LAYERS)
  string(REGEX REPLACE ":.*" "" folder "${layer}")
  string(REGEX REPLACE "^[^:]*:" "" allowed "${layer}")
  string(STRIP "${allowed}" allowed)
  string(APPEND rules "folder ${folder} ${allowed}\n")
endforeach()
foreach(file IN LISTS VELMORA_PER_OS_FILES)
  string(APPEND rules "per_os ${file}\n")
endforeach()
foreach(library IN LISTS VELMORA_LIBRARIES)
  string(APPEND rules "library ${library}\n")
endforeach()
foreach(folder IN LISTS VELMORA_PER_OS_LIBRARY_FOLDERS)
  string(APPEND rules "per_os_library ${folder}\n")
endforeach()
foreach(header IN LISTS VELMORA_COMPILER_HEADERS)
  string(APPEND rules "compiler_header ${header}\n")
endforeach()
file(WRITE "${WORK_DIR}/rules.txt" "${rules}")

set(deps_args "")
if(DEPS)
  foreach(file IN LISTS DEPS)
    list(APPEND deps_args --deps "${file}")
  endforeach()
else()
  if(NOT MAKE_PROGRAM)
    set(MAKE_PROGRAM ninja)
  endif()
  execute_process(COMMAND "${MAKE_PROGRAM}" -t deps WORKING_DIRECTORY "${BUILD_DIR}"
                  OUTPUT_FILE "${WORK_DIR}/deps.txt" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${MAKE_PROGRAM} -t deps failed in ${BUILD_DIR}")
  endif()
  # Its log keeps the lists of objects the build no longer makes: what it
  # makes today.
  execute_process(COMMAND "${MAKE_PROGRAM}" -t targets all WORKING_DIRECTORY "${BUILD_DIR}"
                  OUTPUT_FILE "${WORK_DIR}/targets.txt" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${MAKE_PROGRAM} -t targets failed in ${BUILD_DIR}")
  endif()
  set(deps_args --deps "${WORK_DIR}/deps.txt" --targets "${WORK_DIR}/targets.txt")
endif()
execute_process(COMMAND "${CHECK}" --src "${SOURCE_DIR}" --build "${BUILD_DIR}" --rules "${WORK_DIR}/rules.txt"
                        ${deps_args}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the layering rules of src/README.md are broken (see above)")
endif()
