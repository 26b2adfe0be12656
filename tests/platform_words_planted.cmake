# platform_words.cmake against planted test folders: each platform difference
# said outside a declaration fails it, and what a test may still say passes.
# cmake -DCHECK=platform_words.cmake -DWORK_DIR=dir -P this file.
cmake_minimum_required(VERSION 3.25)

set(clean_source [=[
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif
int helper() {
#ifdef _WIN32
  return 1;
#else
  return 2;
#endif
}
#if defined(_WIN32)
int only_there() { return 3; }
#endif
TEST(Clean, Case) {
#ifndef _WIN32
  EXPECT_EQ(helper(), 2);
#endif
}
#if HAS_SOMETHING
TEST(Clean, UnderAnotherCondition) {}
#endif
]=])
set(clean_lists [=[
# if(WIN32) in a comment says nothing
velmora_test(x PLATFORMS linux windows SOURCES x_test.cpp DEPS $<$<BOOL:${WIN32}>:version>)
]=])

# name, file, text (no semicolon: a list holds them): each must fail the check.
set(planted
  "cmake_if" "CMakeLists.txt" "if(WIN32)\n  add_executable(x x.cpp)\nendif()\n"
  "cmake_not" "CMakeLists.txt" "if (NOT WIN32)\n  return()\nendif()\n"
  "cmake_elseif" "CMakeLists.txt" "if(FOO)\nelseif(WIN32 AND BAR)\nendif()\n"
  "ifdef" "x_test.cpp" "#ifdef _WIN32\nTEST(A, B) {}\n#endif\n"
  "ifndef_f" "x_test.cpp" "#ifndef _WIN32\nTEST_F(A, B) {}\n#endif\n"
  "defined" "x_test.cpp" "#if !defined(_WIN32)\nTEST_P(A, B) {}\n#endif\n"
  "else_branch" "x_test.cpp" "#ifdef _WIN32\nint a = 0\n#else\nTEST(A, B) {}\n#endif\n"
  "nested" "x_test.cpp" "#if defined(_WIN32) && X\n#if Y\nint b = 0\n#endif\n  TEST(A, B) {}\n#endif\n"
  "inner" "x_test.cpp" "#if Y\n#ifndef _WIN32\nTEST(A, B) {}\n#endif\n#endif\n"
  "elif" "x_test.cpp" "#if Y\n#elif defined(_WIN32)\nINSTANTIATE_TEST_SUITE_P(A, B, C)\n#endif\n"
  "header" "x_cases.hpp" "#ifdef _WIN32\nTEST(A, B) {}\n#endif\n")

function(run_check dir expect_failure what)
  execute_process(COMMAND ${CMAKE_COMMAND} -DTESTS_DIR=${dir} -P ${CHECK}
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expect_failure AND code EQUAL 0)
    message(FATAL_ERROR "${what}: the check passed")
  elseif(NOT expect_failure AND NOT code EQUAL 0)
    message(FATAL_ERROR "${what}: the check failed:\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(WRITE ${WORK_DIR}/clean/area/x_test.cpp "${clean_source}")
file(WRITE ${WORK_DIR}/clean/area/CMakeLists.txt "${clean_lists}")
# The suite's own file is no test folder.
file(WRITE ${WORK_DIR}/clean/CMakeLists.txt "if(WIN32)\n  add_link_options(-s)\nendif()\n")
run_check(${WORK_DIR}/clean FALSE "clean folder")

list(LENGTH planted count)
set(i 0)
while(i LESS count)
  list(GET planted ${i} name)
  math(EXPR j "${i} + 1")
  list(GET planted ${j} file)
  math(EXPR k "${i} + 2")
  list(GET planted ${k} text)
  string(REPLACE "\\n" "\n" text "${text}")
  set(dir ${WORK_DIR}/${name})
  file(COPY ${WORK_DIR}/clean/ DESTINATION ${dir})
  file(WRITE ${dir}/area/${file} "${text}")
  run_check(${dir} TRUE "${name}")
  math(EXPR i "${i} + 3")
endwhile()
