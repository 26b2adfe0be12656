# The layering check's own test: in a copy of src/ each break planted in
# `cases` fails it, named in its output, and each line planted in `allowed`
# leaves it passing. Includes are planted in new files compiled -M on their
# own (the check holds what each file writes against what the compiler
# read); literals are planted in base/ and platform/.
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

# "kind|file|text|file|text..." (\n for a new line): each text is written to
# its file (under the copy of src/; under the build folder for @build/...), and
# @TREE@ is the copy's path. The first file of a "compile" case is compiled
# -M (by WINDOWS_CXX for "windows"; flags after the kind are the compiler's)
# and the check reads its dependencies; "text" cases are read as text. The
# file marked * (else the first) is the one the check must name.
set(h "desktop/app.hpp")
set(cases
  # Upward, however it is written.
  "compile|native/obs/planted.cpp|#include \"${h}\""
  "compile|native/obs/planted.cpp|#include \"../../${h}\""
  "compile|native/obs/planted.cpp|#include <${h}>"
  "compile|native/obs/planted.cpp|#define PLANTED_HEADER \"${h}\"\n#include PLANTED_HEADER"
  "compile|native/obs/planted.cpp|#include \\\n  \"${h}\""
  "compile|native/obs/planted.cpp|#include \"native/obs/planted.ipp\"|*native/obs/planted.ipp|#include \"${h}\""
  "compile|native/obs/planted.cpp|#include \"native/obs/planted.inl\"|*native/obs/planted.inl|#include <${h}>"
  "compile|platform/planted.cpp|#include \"${h}\""
  "compile|base/net/planted.cpp|#include \"native/live/live_close.hpp\""
  "compile|capture/planted.cpp|#include \"${h}\""
  # Between services, only what src/layers.cmake lists: the order alone
  # would let the blog include the LIVE session.
  "compile|native/blog/planted.cpp|#include \"native/live/live_close.hpp\""
  "compile|native/relay/planted.cpp|#include \"native/migration/profile_import.hpp\""
  "compile|native/store/planted.cpp|#include \"native/relay/live_tools.hpp\""
  # Judged by the file that writes it: a header of the LIVE-less OBS folder
  # including the LIVE session, read only by the composition layer, which
  # may reach both; and a file of a unity batch after one of a folder that
  # may include what it includes.
  "compile|native/app/planted.cpp|#include \"native/obs/planted.hpp\"|*native/obs/planted.hpp|#pragma once\n#include \"native/live/live_close.hpp\""
  "compile|@build/CMakeFiles/planted.dir/Unity/unity_0_cxx.cxx|#include \"@TREE@/native/app/planted.cpp\"\n#include \"@TREE@/native/blog/planted.cpp\"|native/app/planted.cpp|#include \"native/live/live_close.hpp\"|*native/blog/planted.cpp|#include \"native/live/live_close.hpp\""
  # An include the check cannot read, or that the compiler took elsewhere.
  "compile|native/obs/planted.cpp|#define PLANTED_HEADER <string>\n#include PLANTED_HEADER"
  "compile -include @TREE@/${h}|native/obs/planted.cpp|int planted_value()"
  # A source outside every listed folder.
  "compile|native/unlisted/planted.cpp|#include \"base/json.hpp\""
  # OS headers and per-OS headers of ours outside per-OS files.
  "compile|native/store/planted.cpp|#include <glob.h>"
  "compile|native/store/planted.cpp|#include <pulse/context.h>"
  "compile|base/planted.cpp|#include <sys/stat.h>"
  "compile|desktop/planted.cpp|#include <X11/Xlib.h>"
  "compile|native/store/planted.cpp|#include <boost/asio/posix/stream_descriptor.hpp>"
  "compile|native/store/planted.cpp|#include <boost/asio/windows/stream_handle.hpp>"
  # What the standard library pulls in is still an OS header when written,
  # in a header read only by per-OS files, after a per-OS file of its unity
  # batch, or inside #ifdef (what a shared file means by it is per-OS).
  "compile|native/store/planted.cpp|#include <unistd.h>"
  "compile|native/store/planted.cpp|#include <pthread.h>"
  "compile|base/planted.cpp|#include <vector>\n#include <sys/types.h>"
  "compile|platform/planted_linux.cpp|#include \"platform/planted.hpp\"|*platform/planted.hpp|#pragma once\n#include <sys/stat.h>"
  "compile|@build/CMakeFiles/planted.dir/Unity/unity_0_cxx.cxx|#include \"@TREE@/platform/planted_linux.cpp\"\n#include \"@TREE@/platform/planted.cpp\"|platform/planted_linux.cpp|#include <sys/stat.h>|*platform/planted.cpp|#include <sys/stat.h>"
  "compile|native/store/planted.cpp|#ifdef _WIN32\n#include <windows.h>\n#endif"
  "compile|platform/planted.cpp|#if defined(_WIN32)\n#include \"platform/win_util.hpp\"\n#endif"
  "compile|platform/planted.cpp|#include \"platform/planted_linux.hpp\"|platform/planted_linux.hpp|int planted_value()"
  "windows|native/store/planted.cpp|#include <fileapi.h>"
  "windows|native/store/planted.cpp|#include <processthreadsapi.h>"
  "windows|native/store/planted.cpp|#include <ole2.h>"
  "windows|base/planted.cpp|#include <windows.h>"
  "windows|native/store/planted.cpp|#include <process.h>"
  "windows|native/store/planted.cpp|#include <pthread.h>"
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
  "compile|native/app/planted.cpp|#include \"native/obs/planted.hpp\"|native/obs/planted.hpp|#pragma once\n#include \"native/lines/lines.hpp\""
  "compile|native/store/planted.cpp|#include <cstdio>\n#include <stdio.h>\n#include <csignal>\n#include <sqlite3.h>\n#include <google/protobuf/descriptor.h>"
  "compile|platform/planted_linux.cpp|#include <unistd.h>\n#include \"platform/planted.hpp\"|platform/planted.hpp|#pragma once\n#include <vector>"
  "compile|native/store/planted.cpp|// #include <unistd.h>\n/*\n#include <windows.h>\n*/\nconstexpr auto kText = R\"(\n#include <windows.h>\n)\""
  "compile|native/store/planted.cpp|#define PLANTED_TEXT \"/*\"\n#include <string>\n// */ #include <unistd.h>"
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
  string(REPLACE "@TREE@" "${tree}" parts "${parts}")
  string(REPLACE "|" ";" parts "${parts}")
  list(POP_FRONT parts kind)
  separate_arguments(flags UNIX_COMMAND "${kind}")
  list(POP_FRONT flags kind)
  set(planted "")
  set(first "")
  set(named "")
  while(parts)
    list(POP_FRONT parts file text)
    string(REPLACE "\\n" "\n" text "${text}")
    string(REPLACE "<semicolon>" ";" text "${text}")
    if(file MATCHES "^\\*")
      string(SUBSTRING "${file}" 1 -1 file)
      set(named "${file}")
    endif()
    if(file MATCHES "^@build/")
      string(REGEX REPLACE "^@build/" "${WORK_DIR}/" path "${file}")
    else()
      set(path "${tree}/${file}")
    endif()
    if(NOT first)
      set(first "${path}")
    endif()
    if(NOT named)
      set(named "${file}")
    endif()
    if(EXISTS "${path}")
      message(FATAL_ERROR "a planted file would replace ${file}")
    endif()
    file(WRITE "${path}" "${text}\n")
    list(APPEND planted "${path}")
  endwhile()
  set(compiler "${CXX}")
  if(kind STREQUAL "windows")
    set(compiler "${WINDOWS_CXX}")
  endif()
  set(deps "${WORK_DIR}/none.d")
  set(rc 0)
  set(text "")
  if(NOT kind STREQUAL "text")
    set(deps "${WORK_DIR}/planted.d")
    execute_process(COMMAND "${compiler}" -std=c++23 -I${tree} ${flags} -M -MT planted.o -MF "${deps}" "${first}"
                    RESULT_VARIABLE rc ERROR_VARIABLE text OUTPUT_QUIET)
    if(NOT rc EQUAL 0)
      set(text "it did not compile: ${text}")
      set(rc 0)  # the check itself never ran: not caught
    endif()
  endif()
  if(text STREQUAL "")
    execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${tree} -DBUILD_DIR=${WORK_DIR} -DCHECK=${CHECK}
                            -DWORK_DIR=${WORK_DIR}/check -DDEPS=${deps} -P "${check}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  endif()
  if(NOT planted)
    message(FATAL_ERROR "nothing planted for ${case}")
  endif()
  file(REMOVE ${planted})
  set(${out_rc} "${rc}" PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
  set(${out_file} "${named}" PARENT_SCOPE)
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
