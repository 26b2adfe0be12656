# The layering rules of src/README.md over what the compiler resolved, run as
# the test "layering": each break is printed, and any fails it.
#   cmake -DSOURCE_DIR=<src> -DBUILD_DIR=<build> -DCHECK=<layering_check>
#         -DCXX=<compiler> -DWORK_DIR=<scratch> [-DDEPS=<depfiles>]
#         [-DCXX_FLAGS=<flags>] -P tests/layering.cmake
# Without DEPS it reads the build's own dependency lists (`ninja -t deps`):
# every object the build compiled, every header resolved, in seconds.
#
# 1. A file includes only its own folder and the folders src/layers.cmake
#    allows it (and what those reach).
# 2. A system header that neither the standard library nor a listed library
#    pulls in (an OS header: Win32's, POSIX's, X11's, PulseAudio's, asio's
#    posix/ and windows/) only in per-OS files: a name ending in _linux or
#    _win, a folder ending in _linux or _windows, or a listed per-OS file;
#    and no other file includes a per-OS header of ours.
# 3. No sentence for people in base/ or platform/: none of their string
#    literals holds a Polish letter, written or escaped. Comments may.
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE_DIR BUILD_DIR CHECK CXX WORK_DIR)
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
set(libraries "")
foreach(header IN LISTS VELMORA_LIBRARY_HEADERS)
  string(REGEX REPLACE "/.*" "" library "${header}")
  list(APPEND libraries "${library}")
  list(APPEND "headers_${library}" "${header}")
endforeach()
list(REMOVE_DUPLICATES libraries)
foreach(library IN LISTS libraries)
  string(APPEND rules "library ${library}\n")
endforeach()
file(WRITE "${WORK_DIR}/rules.txt" "${rules}")

# What each group's headers pull in, resolved by this compiler: made once,
# again when the lists or the compiler change.
separate_arguments(flags UNIX_COMMAND "${CXX_FLAGS}")
set(headers_std ${VELMORA_STD_HEADERS})
set(probes "")
if(NOT GROUPS)
  set(GROUPS std ${libraries})
endif()
foreach(group IN LISTS GROUPS)
  string(MAKE_C_IDENTIFIER "${group}" name)
  set(probe "${WORK_DIR}/probe_${name}")
  set(text "")
  foreach(header IN LISTS "headers_${group}")
    string(APPEND text "#include <${header}>\n")
  endforeach()
  string(APPEND text "// ${CXX} ${CXX_FLAGS}\n")
  set(old "")
  if(EXISTS "${probe}.cpp")
    file(READ "${probe}.cpp" old)
  endif()
  if(NOT old STREQUAL text OR NOT EXISTS "${probe}.d")
    file(WRITE "${probe}.cpp" "${text}")
    execute_process(COMMAND "${CXX}" ${flags} -M -MT "${group}.probe" -MF "${probe}.d" "${probe}.cpp"
                    RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
    if(NOT rc EQUAL 0 AND group STREQUAL "std")
      file(REMOVE "${probe}.d")
      message(FATAL_ERROR "the standard headers do not compile with ${CXX}:\n${err}")
    elseif(NOT rc EQUAL 0)
      # A library this target lacks in part (ICU on Windows): what of it is
      # there, header by header.
      set(found "")
      foreach(header IN LISTS "headers_${group}")
        file(WRITE "${probe}_one.cpp" "#include <${header}>\n")
        execute_process(COMMAND "${CXX}" ${flags} -M -MT "${group}.probe" -MF "${probe}_one.d" "${probe}_one.cpp"
                        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
        if(rc EQUAL 0)
          file(READ "${probe}_one.d" one)
          string(APPEND found "${one}\n")
        endif()
      endforeach()
      file(WRITE "${probe}.d" "${found}")
    endif()
  endif()
  list(APPEND probes --system "${probe}.d")
endforeach()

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
  set(deps_args --deps "${WORK_DIR}/deps.txt")
endif()
execute_process(COMMAND "${CHECK}" --src "${SOURCE_DIR}" --build "${BUILD_DIR}" --rules "${WORK_DIR}/rules.txt"
                        ${deps_args} ${probes}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the layering rules of src/README.md are broken (see above)")
endif()
