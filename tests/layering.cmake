# The layering rules of src/README.md over the source tree, run as the test
# "layering": each line that breaks a rule is printed, and any fails it.
#   cmake -DSOURCE_DIR=<repository>/src -P tests/layering.cmake
if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "SOURCE_DIR must name the src folder")
endif()

set(broken 0)

# Prints every line of `files` that matches `regex`, under the rule's text.
function(check rule regex)
  set(files ${ARGN})
  foreach(file IN LISTS files)
    file(STRINGS "${file}" lines REGEX "${regex}")
    if(lines)
      file(RELATIVE_PATH name "${SOURCE_DIR}/.." "${file}")
      foreach(line IN LISTS lines)
        message("${name}: ${line}\n    breaks: ${rule}")
        math(EXPR broken "${broken} + 1")
      endforeach()
    endif()
  endforeach()
  set(broken ${broken} PARENT_SCOPE)
endfunction()

# A service that answers routes sees only native/http_handoff/, never the
# server or the composition layer.
set(service_files "")
foreach(service live store relay overlay account)
  file(GLOB_RECURSE found LIST_DIRECTORIES false "${SOURCE_DIR}/native/${service}/*")
  list(APPEND service_files ${found})
endforeach()
check("a service includes nothing of native/server/ or native/app/" "native/server/|native/app/" ${service_files})

# base/ depends on nothing of ours.
file(GLOB_RECURSE base_files LIST_DIRECTORIES false "${SOURCE_DIR}/base/*")
check("base/ names nothing of platform/" "platform/" ${base_files})

# POSIX headers only in platform/, base/ and the Linux audio helper.
file(GLOB_RECURSE sources LIST_DIRECTORIES false "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp")
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" source_dir_pattern "${SOURCE_DIR}")
list(FILTER sources EXCLUDE REGEX "^${source_dir_pattern}/(platform|base|native/audio/helper_linux)/")
check("POSIX headers only in platform/, base/ and native/audio/helper_linux/"
      "#include <(unistd\\.h|fcntl\\.h|sys/)" ${sources})

if(broken GREATER 0)
  message(FATAL_ERROR "${broken} line(s) break the layering rules of src/README.md")
endif()
message("The layering rules hold.")
