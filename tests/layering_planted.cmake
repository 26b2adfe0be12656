# The layering check's own test: in a copy of src/ it passes as the tree is,
# each line planted in `cases` fails it, named in its output, and each one
# planted in `allowed` leaves it passing.
#   cmake -DSOURCE_DIR=<repository>/src -DWORK_DIR=<scratch folder> -P tests/layering_planted.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT IS_DIRECTORY "${SOURCE_DIR}" OR NOT WORK_DIR)
  message(FATAL_ERROR "SOURCE_DIR must name the src folder and WORK_DIR a scratch folder")
endif()
set(check "${CMAKE_CURRENT_LIST_DIR}/layering.cmake")

# "file|line": the line is added to the file (made when missing).
set(cases
  # Upward includes.
  "native/obs/obs_commands.cpp|#include \"native/app/native_context.hpp\""
  "platform/tray.cpp|#include \"desktop/app.hpp\""
  "base/net/url.cpp|#include \"native/live/live_event.hpp\""
  "native/account/account_proxy.cpp|#include \"native/server/site.hpp\""
  "capture/capture_window.cpp|#include \"desktop/app.hpp\""
  # Between services, only down the list.
  "native/relay/live_tools.cpp|#include \"native/migration/profile_import.hpp\""
  "native/store/sounds.cpp|#include \"native/relay/live_tools.hpp\""
  # A source outside every listed folder.
  "native/unlisted/thing.cpp|#include \"base/json.hpp\""
  # OS headers and per-OS headers outside per-OS files.
  "native/store/sounds.cpp|#include <unistd.h>"
  "base/json.cpp|#include <sys/stat.h>"
  "desktop/app.cpp|  #  include <Windows.h>"
  "platform/files.cpp|#include \"platform/win_util.hpp\""
  # Sentences for people in base/ or platform/, in letters or in escapes.
  "platform/files.cpp|  if (full) return \"dysk jest pełny: zwolnij miejsce\""
  "platform/webview/host.cpp|  fail(\"okno\", \"nie można otworzyć okna\")  // why"
  "base/net/endpoints.cpp|  std::fprintf(stderr, \"Zły adres %s\", text)"
  "base/json.cpp|constexpr auto kText = \"nie uda\\u0142o si\\u0119\""
)

# Lines the check must let pass: Polish in comments, literals without it,
# and sentences above platform/.
set(allowed
  "base/json.cpp|// Zażółć gęślą jaźń."
  "platform/files.cpp|  int planted = 1  // \"zażółć\" in a comment after code"
  "platform/files.cpp|/* Zażółć \"gęślą\" jaźń. */"
  "base/text.cpp|constexpr auto kText = \"zazolc gesla jazn\"  // gęślą"
  "native/store/sounds.cpp|constexpr auto kText = \"własne dźwięki\""
)

set(tree "${WORK_DIR}/src")
file(REMOVE_RECURSE "${WORK_DIR}")
file(COPY "${SOURCE_DIR}/" DESTINATION "${tree}")

function(run_check out_rc out_text)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${tree} -P "${check}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

set(failures "")
run_check(rc text)
if(NOT rc EQUAL 0)
  string(APPEND failures "the unchanged copy fails the check:\n${text}\n")
endif()

# Runs the check with "file|line" planted (the line added to the file, made
# when missing), then puts the file back.
function(run_planted case out_file out_line out_rc out_text)
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} file)
  math(EXPR from "${bar} + 1")
  string(SUBSTRING "${case}" ${from} -1 line)
  set(path "${tree}/${file}")
  set(existed FALSE)
  if(EXISTS "${path}")
    set(existed TRUE)
    file(READ "${path}" original)
  endif()
  file(APPEND "${path}" "${line}\n")
  run_check(rc text)
  if(existed)
    file(WRITE "${path}" "${original}")
  else()
    file(REMOVE "${path}")
  endif()
  set(${out_file} "${file}" PARENT_SCOPE)
  set(${out_line} "${line}" PARENT_SCOPE)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

foreach(case IN LISTS cases)
  run_planted("${case}" file line rc text)
  # The copy passed before the plant, so a finding in this file is the plant's.
  string(FIND "${text}" "src/${file}: " named)
  if(rc EQUAL 0 OR named EQUAL -1)
    string(APPEND failures "planting '${line}' in src/${file} was not caught:\n${text}\n")
  endif()
endforeach()
foreach(case IN LISTS allowed)
  run_planted("${case}" file line rc text)
  if(NOT rc EQUAL 0)
    string(APPEND failures "planting '${line}' in src/${file} was refused:\n${text}\n")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
list(LENGTH cases count)
list(LENGTH allowed allowed_count)
message("The check passes on the tree, catches all ${count} planted lines and lets the ${allowed_count} allowed ones pass.")
