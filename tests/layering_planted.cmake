# The layering check's own test: in a copy of src/ each break planted in
# `cases` fails it, named in its output, and each line planted in `allowed`
# leaves it passing. Includes are planted in new files compiled -M on their
# own (the check reads what the compiler resolved); literals are planted in
# base/ and platform/.
#   cmake -DSOURCE_DIR=<src> -DCHECK=<layering_check> -DCXX=<compiler>
#         [-DWINDOWS_CXX=<mingw compiler>] -DWORK_DIR=<scratch>
#         -P tests/layering_planted.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE_DIR CHECK CXX WORK_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
set(check "${CMAKE_CURRENT_LIST_DIR}/layering.cmake")

# "file|text" (\n for a new line): the text is added to the file, made when
# missing. A .cpp planted with "compile" is compiled -M (by WINDOWS_CXX with
# "windows") and the check reads its dependencies; the others are read as text.
set(h "desktop/app.hpp")
set(cases
  # Upward, however it is written.
  "compile|native/obs/planted.cpp|#include \"${h}\""
  "compile|native/obs/planted.cpp|#include \"../../${h}\""
  "compile|native/obs/planted.cpp|#include <${h}>"
  "compile|native/obs/planted.cpp|#define PLANTED_HEADER \"${h}\"\n#include PLANTED_HEADER"
  "compile|native/obs/planted.cpp|#include \\\n  \"${h}\""
  "compile|native/obs/planted.cpp|#include \"native/obs/planted.ipp\"|native/obs/planted.ipp|#include \"${h}\""
  "compile|native/obs/planted.cpp|#include \"native/obs/planted.inl\"|native/obs/planted.inl|#include <${h}>"
  "compile|platform/planted.cpp|#include \"${h}\""
  "compile|base/net/planted.cpp|#include \"native/live/live_close.hpp\""
  "compile|capture/planted.cpp|#include \"${h}\""
  # Between services, only what src/layers.cmake lists: the order alone
  # would let the blog include the LIVE session.
  "compile|native/blog/planted.cpp|#include \"native/live/live_close.hpp\""
  "compile|native/relay/planted.cpp|#include \"native/migration/profile_import.hpp\""
  "compile|native/store/planted.cpp|#include \"native/relay/live_tools.hpp\""
  # A source outside every listed folder.
  "compile|native/unlisted/planted.cpp|#include \"base/json.hpp\""
  # OS headers and per-OS headers of ours outside per-OS files.
  "compile|native/store/planted.cpp|#include <glob.h>"
  "compile|native/store/planted.cpp|#include <pulse/context.h>"
  "compile|base/planted.cpp|#include <sys/stat.h>"
  "compile|desktop/planted.cpp|#include <X11/Xlib.h>"
  "compile|native/store/planted.cpp|#include <boost/asio/posix/stream_descriptor.hpp>"
  "compile|native/store/planted.cpp|#include <boost/asio/windows/stream_handle.hpp>"
  "compile|platform/planted.cpp|#include \"platform/planted_linux.hpp\"|platform/planted_linux.hpp|int planted_value()"
  "windows|native/store/planted.cpp|#include <fileapi.h>"
  "windows|native/store/planted.cpp|#include <processthreadsapi.h>"
  "windows|native/store/planted.cpp|#include <ole2.h>"
  "windows|base/planted.cpp|#include <windows.h>"
  # Sentences for people in base/ or platform/, however written.
  "text|platform/planted.cpp|constexpr auto kText = \"dysk jest pełny\""
  "text|base/planted.cpp|int n = 2\n    * count(\"zły adres\")"
  "text|base/planted.cpp|/* a note */ constexpr auto kText = \"zły adres\""
  "text|base/planted.cpp|/* a note\n * more */ fail(\"nie można\")"
  "text|base/planted.cpp|constexpr auto kText = \"b\\xc5\\x82\\xc4\\x85d\""
  "text|base/planted.cpp|constexpr auto kText = \"b\\u0142\\u0105d\""
  "text|base/planted.cpp|constexpr auto kText = \"b\\U00000142\\U00000105d\""
  "text|base/planted.cpp|constexpr auto kText = \"b\\305\\202\\304\\205d\""
  "text|platform/planted.cpp|constexpr auto kText = R\"(błąd)\""
  "text|platform/planted.cpp|constexpr auto kText = R\"x(zły \"adres\")x\""
  "text|platform/planted.cpp|constexpr auto kText = L\"b\\x0142\""
)

# What the check must let pass: allowed includes, Polish in comments,
# literals without it, and sentences above platform/.
set(allowed
  "compile|native/migration/planted.cpp|#include \"native/relay/live_tools.hpp\""
  "compile|desktop/planted.cpp|#include \"native/migration/profile_import.hpp\""
  "compile|native/obs/planted.cpp|#include <boost/asio/ip/tcp.hpp>"
  "text|base/planted.cpp|// Zażółć gęślą jaźń: \"zły\"."
  "text|platform/planted.cpp|/* Zażółć \"gęślą\" jaźń.\n * \"łódź\" */"
  "text|base/planted.cpp|constexpr auto kText = \"zazolc gesla jazn\"  // gęślą"
  "text|base/planted.cpp|constexpr auto kText = R\"(/* \"x\" */)\" // zły"
  "text|native/store/planted.cpp|constexpr auto kText = \"własne dźwięki\""
)

set(tree "${WORK_DIR}/src")
file(REMOVE_RECURSE "${tree}")
file(COPY "${SOURCE_DIR}/" DESTINATION "${tree}")
file(WRITE "${WORK_DIR}/none.d" "")

# Runs the check on one planted case; the planted files are removed after.
function(run_case case out_rc out_text out_file)
  string(REPLACE ";" "<semicolon>" parts "${case}")
  string(REPLACE "|" ";" parts "${parts}")
  list(POP_FRONT parts kind)
  set(planted "")
  set(first "")
  while(parts)
    list(POP_FRONT parts file text)
    string(REPLACE "\\n" "\n" text "${text}")
    string(REPLACE "<semicolon>" ";" text "${text}")
    if(NOT first)
      set(first "${file}")
    endif()
    set(path "${tree}/${file}")
    if(EXISTS "${path}")
      message(FATAL_ERROR "a planted file would replace src/${file}")
    endif()
    file(WRITE "${path}" "${text}\n")
    list(APPEND planted "${path}")
  endwhile()
  set(compiler "${CXX}")
  set(probe_dir "${WORK_DIR}/host")
  set(groups "")
  if(kind STREQUAL "windows")
    set(compiler "${WINDOWS_CXX}")
    set(probe_dir "${WORK_DIR}/windows")
    set(groups -DGROUPS=std)
  endif()
  set(deps "${WORK_DIR}/none.d")
  set(rc 0)
  set(text "")
  if(NOT kind STREQUAL "text")
    set(deps "${WORK_DIR}/planted.d")
    execute_process(COMMAND "${compiler}" -std=c++23 -I${tree} -M -MT planted.o -MF "${deps}" "${tree}/${first}"
                    RESULT_VARIABLE rc ERROR_VARIABLE text OUTPUT_QUIET)
    if(NOT rc EQUAL 0)
      set(text "it did not compile: ${text}")
      set(rc 0)  # the check itself never ran: not caught
    endif()
  endif()
  if(text STREQUAL "")
    execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${tree} -DBUILD_DIR=${WORK_DIR} -DCHECK=${CHECK}
                            -DCXX=${compiler} -DCXX_FLAGS=-std=c++23 -DWORK_DIR=${probe_dir} -DDEPS=${deps} ${groups}
                            -P "${check}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  endif()
  if(NOT planted)
    message(FATAL_ERROR "nothing planted for ${case}")
  endif()
  file(REMOVE ${planted})
  set(${out_rc} "${rc}" PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
  set(${out_file} "${first}" PARENT_SCOPE)
endfunction()

set(failures "")
set(ran 0)
foreach(case IN LISTS cases)
  if(case MATCHES "^windows" AND NOT WINDOWS_CXX)
    message("no mingw-w64 compiler: not planted: ${case}")
    continue()
  endif()
  run_case("${case}" rc text file)
  math(EXPR ran "${ran} + 1")
  # The copy passes as it is (the test "layering"), so a finding naming the
  # planted file is the plant's.
  string(FIND "${text}" "src/${file}: " named)
  if(rc EQUAL 0 OR named EQUAL -1)
    string(APPEND failures "planting '${case}' was not caught:\n${text}\n")
  endif()
endforeach()
foreach(case IN LISTS allowed)
  run_case("${case}" rc text file)
  if(NOT rc EQUAL 0)
    string(APPEND failures "planting '${case}' was refused:\n${text}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
list(LENGTH allowed allowed_count)
message("The check catches all ${ran} planted breaks and lets the ${allowed_count} allowed lines pass.")
