# Where a test runs is said in its velmora_test declaration alone: a test
# folder's CMakeLists.txt with a WIN32 condition, or a test file with an
# _WIN32 conditional around a case, fails the configuration. (The tests
# folder's own CMakeLists.txt sets up the suite and is not a test folder; a
# test file may still choose a platform's words inside a case or helper.)
# Run at configure time, or as a script: cmake -DTESTS_DIR=dir -P this file.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

function(velmora_check_platform_words tests_dir)
  set(faults)
  file(GLOB_RECURSE lists RELATIVE ${tests_dir} ${tests_dir}/*/CMakeLists.txt)
  foreach(name IN LISTS lists)
    file(READ ${tests_dir}/${name} text)
    # Comments say what they like.
    string(REGEX REPLACE "#[^\n]*" "" text "${text}")
    if(text MATCHES "(^|[^A-Za-z_])(if|elseif)[ \t]*\\([^)]*WIN32")
      list(APPEND faults "tests/${name}: a WIN32 condition: say the difference in the velmora_test declaration")
    endif()
  endforeach()

  file(GLOB_RECURSE sources RELATIVE ${tests_dir} ${tests_dir}/*.cpp ${tests_dir}/*.hpp ${tests_dir}/*.ipp)
  foreach(name IN LISTS sources)
    file(READ ${tests_dir}/${name} text)
    if(NOT text MATCHES "_WIN32")
      continue()
    endif()
    # One list element a line: no list or bracket characters left in it.
    string(REGEX REPLACE "[][;\\\\]" " " text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    # The conditionals open around each line: 1 where one names _WIN32.
    set(stack)
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      if(line MATCHES "^[ \t]*#[ \t]*if")
        if(line MATCHES "_WIN32")
          list(APPEND stack 1)
        else()
          list(APPEND stack 0)
        endif()
      elseif(line MATCHES "^[ \t]*#[ \t]*elif" AND line MATCHES "_WIN32")
        list(POP_BACK stack)
        list(APPEND stack 1)
      elseif(line MATCHES "^[ \t]*#[ \t]*endif")
        list(POP_BACK stack)
      elseif(line MATCHES "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|INSTANTIATE_TEST_SUITE_P)[ \t]*\\(")
        if("1" IN_LIST stack)
          list(APPEND faults "tests/${name}:${number}: a case inside an _WIN32 conditional: name its platform in the declaration (LEAVE_OUT, or a *_win_test.cpp / *_linux_test.cpp file)")
        endif()
      endif()
    endforeach()
  endforeach()
  if(faults)
    list(JOIN faults "\n" message)
    message(FATAL_ERROR "Platform differences outside the test declarations:\n${message}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  velmora_check_platform_words(${TESTS_DIR})
endif()
