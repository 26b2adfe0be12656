# The layering rules of src/README.md over the source tree, run as the test
# "layering": each line that breaks a rule is printed, and any fails it.
#   cmake -DSOURCE_DIR=<repository>/src -P tests/layering.cmake
#
# 1. A file includes only its own folder and the folders listed before it in
#    src/layers.cmake.
# 2. OS headers (Win32's, POSIX's, X11's) only in per-OS files: a name ending
#    in _linux or _win, a folder ending in _linux or _windows, or one of
#    `per_os_files` below; and no other file includes a per-OS header of ours.
# 3. No sentence for people in base/ or platform/: none of their string
#    literals holds a Polish letter (as UTF-8 or as a \u escape). They answer
#    values; the folders above them say what those mean. Comments may.
cmake_minimum_required(VERSION 3.25)
if(NOT IS_DIRECTORY "${SOURCE_DIR}" OR NOT EXISTS "${SOURCE_DIR}/layers.cmake")
  message(FATAL_ERROR "SOURCE_DIR must name the src folder")
endif()
include("${SOURCE_DIR}/layers.cmake")

# Per-OS by what they are, not by their name, each with its reason.
set(per_os_files
  # The Win32 helpers (UTF-16 conversion, handle holders, error texts) that
  # the *_win.cpp files share.
  platform/win_util.hpp
)

set(per_os_regex "(_linux|_win)\\.[ch]p?p?$|(^|/)[^/]*_(linux|windows)/")
set(os_header_regex
  "^(unistd|fcntl|pthread|signal|spawn|poll|pwd|grp|netdb|dirent|dlfcn|termios|semaphore|sched|syslog|ifaddrs)\\.h$|^(sys|netinet|arpa|net|linux|x11)/|^win[a-z0-9_]*\\.h$|^(windows|ws2tcpip|mswsock|shellapi|shlobj|shlwapi|shobjidl|knownfolders|aclapi|sddl|dpapi|bcrypt|ncrypt|tlhelp32|psapi|io|direct|process|objbase|combaseapi|initguid|mmdeviceapi|audiopolicy|audioclient|endpointvolume|propsys|userenv|wtsapi32|versionhelpers|lmcons)\\.h$")

set(broken 0)
function(report file line rule)
  message("src/${file}: ${line}\n    breaks: ${rule}")
  math(EXPR n "${broken} + 1")
  set(broken ${n} PARENT_SCOPE)
endfunction()

# The listed folder a path (relative to src) belongs to, and its place in the list.
function(folder_of path out_folder out_index)
  set(best "")
  set(best_index -1)
  set(index 0)
  foreach(dir IN LISTS VELMORA_SUBDIRS)
    string(FIND "${path}" "${dir}/" at)
    string(LENGTH "${dir}" length)
    string(LENGTH "${best}" best_length)
    if(at EQUAL 0 AND length GREATER best_length)
      set(best "${dir}")
      set(best_index ${index})
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out_folder} "${best}" PARENT_SCOPE)
  set(${out_index} ${best_index} PARENT_SCOPE)
endfunction()

function(is_per_os path out)
  if(path MATCHES "${per_os_regex}" OR path IN_LIST per_os_files)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp" "${SOURCE_DIR}/*.h")
list(SORT sources)
foreach(file IN LISTS sources)
  folder_of("${file}" own own_index)
  if(own_index LESS 0)
    report("${file}" "(not in a listed folder)" "every source lies in a folder listed in src/layers.cmake")
    continue()
  endif()
  is_per_os("${file}" file_per_os)
  file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS includes)
    if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(target "${CMAKE_MATCH_1}")
      folder_of("${target}" to to_index)
      if(to_index LESS 0)
        continue()  # not ours (a generated or library header)
      endif()
      if(to_index GREATER own_index)
        report("${file}" "${line}" "${own}/ includes only itself and the folders before it in src/layers.cmake (${to}/ comes after)")
      endif()
      is_per_os("${target}" target_per_os)
      if(target_per_os AND NOT file_per_os)
        report("${file}" "${line}" "a per-OS header is included only by per-OS files")
      endif()
    elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      string(TOLOWER "${CMAKE_MATCH_1}" header)
      if(header MATCHES "${os_header_regex}" AND NOT file_per_os)
        report("${file}" "${line}" "OS headers only in per-OS files (*_linux.*, *_win.*, *_linux/, *_windows/)")
      endif()
    endif()
  endforeach()
endforeach()

# Rule 3. Backslashes, semicolons and brackets are masked first, so that a
# line of C++ stays one element of a CMake list.
set(polish_escape_regex "u0(10[4-7]|11[89]|14[1-4]|0[dDfF]3|15[aAbB]|17[9aAbBcC])")
set(polish_letter_regex "(ą|ć|ę|ł|ń|ó|ś|ź|ż|Ą|Ć|Ę|Ł|Ń|Ó|Ś|Ź|Ż|\\\\${polish_escape_regex})")
set(polish_regex "(ą|ć|ę|ł|ń|ó|ś|ź|ż|Ą|Ć|Ę|Ł|Ń|Ó|Ś|Ź|Ż|<bs>${polish_escape_regex})")
set(literal_regex "\"(<bs>.|[^\"])*\"")
foreach(file IN LISTS sources)
  folder_of("${file}" own own_index)
  if(NOT own MATCHES "^(base|platform)(/|$)")
    continue()
  endif()
  # Most files hold no Polish letter at all: one pass over the lines says so.
  file(STRINGS "${SOURCE_DIR}/${file}" candidates ENCODING UTF-8 REGEX "${polish_letter_regex}")
  if(NOT candidates)
    continue()
  endif()
  file(READ "${SOURCE_DIR}/${file}" text)
  string(REPLACE "\\" "<bs>" text "${text}")
  string(REPLACE ";" "<sc>" text "${text}")
  string(REPLACE "[" "<lb>" text "${text}")
  string(REPLACE "]" "<rb>" text "${text}")
  string(REGEX MATCHALL "[^\n]*${polish_regex}[^\n]*" lines "${text}")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" code)
    if(code MATCHES "^(//|/\\*|\\*)")
      continue()  # a comment line
    endif()
    # Only the literals before a comment that ends the line count.
    string(REGEX MATCHALL "${literal_regex}" literals "${code}")
    string(REGEX REPLACE "${literal_regex}" "<lit>" masked "${code}")
    string(REGEX REPLACE "(//|/\\*).*$" "" masked "${masked}")
    string(REGEX MATCHALL "<lit>" before_comment "${masked}")
    list(LENGTH before_comment count)
    if(count GREATER 0)
      math(EXPR last "${count} - 1")
      foreach(i RANGE ${last})
        list(GET literals ${i} literal)
        if(literal MATCHES "${polish_regex}")
          string(REPLACE "<bs>" "\\" code "${code}")
          string(REPLACE "<sc>" ";" code "${code}")
          string(REPLACE "<lb>" "[" code "${code}")
          string(REPLACE "<rb>" "]" code "${code}")
          report("${file}" "${code}" "no sentence for people in base/ or platform/: a string literal there holds no Polish letter")
          break()
        endif()
      endforeach()
    endif()
  endforeach()
endforeach()

if(broken GREATER 0)
  message(FATAL_ERROR "${broken} line(s) break the layering rules of src/README.md")
endif()
message("The layering rules hold.")
