# The folders of src/, lowest first, each with the folders it may include
# (beside itself): "folder: allowed...". A folder also reaches what its
# allowed folders reach, and allows only folders listed before it, so no
# cycle can form. A file belongs to the longest listed folder that holds it
# (main/lab is main's). The lists hold what is used, not all that the order
# would permit: a service that starts to include another adds it here, where
# it is seen. src/CMakeLists.txt builds the folders in this order, tests/
# mirrors them, and tests/layering.cmake checks every include that a file of
# the build writes against these lists.
set(VELMORA_LAYERS
  "base:"
  "base/net: base"
  "base/sqlite:"
  "platform: base"
  # The one line writer and the sentences that several services say.
  "native/lines: platform"
  "native/http_handoff: base/net platform"
  "native/live: base/net platform"
  "native/store: base/net native/lines"
  # The relay keeps the LIVE mode a session starts in.
  "native/relay: base/net native/lines native/live"
  "native/obs: base/net native/lines"
  # The profile import writes the store's, the relay's and OBS's settings.
  "native/migration: base/sqlite native/store native/relay native/obs"
  "native/audio: native/lines"
  "native/updater: base/net platform"
  "native/overlay/engine: base/net platform"
  "native/overlay: base/sqlite native/lines native/http_handoff native/overlay/engine"
  "native/account: native/http_handoff"
  "native/blog: base/net"
  "native/server: native/http_handoff"
  "native/app: base/sqlite native/live native/store native/relay native/obs native/audio native/updater native/overlay native/account native/blog native/server"
  # The desktop's LIVE session in browser mode opens a capture window.
  "capture: base/net platform"
  "desktop: native/app native/migration capture"
  "main: desktop"
)

# Files that are per-OS by what they are, not by their name, each with its
# reason (names ending in _linux or _win and folders ending in _linux or
# _windows are per-OS already).
set(VELMORA_PER_OS_FILES
  # The Win32 helpers (UTF-16 conversion, handle holders, error texts) that
  # the *_win.cpp files share.
  platform/win_util.hpp
  # It picks the pipe's handle type, asio's posix/ or windows/ one, in this
  # one place.
  platform/webview/pipe_stream.hpp
  # It drives the pipes through pipe_stream.hpp.
  platform/webview/pipe_io.cpp
)

# The libraries whose headers any file may include: a header, or a folder of
# headers, under an include folder (a Boost library newly used is added
# here). Inside them, the per-OS folders are for per-OS files only.
set(VELMORA_LIBRARIES
  boost/asio boost/beast boost/system boost/url
  openssl nlohmann sqlite3.h zlib.h brotli re2 google/protobuf
)
set(VELMORA_PER_OS_LIBRARY_FOLDERS boost/asio/posix boost/asio/windows)
# Beside the standard library's headers (C++'s and C's, which the check
# knows by name), the compiler's own that any file may include.
set(VELMORA_COMPILER_HEADERS immintrin.h)

set(VELMORA_SUBDIRS "")
foreach(layer IN LISTS VELMORA_LAYERS)
  string(REGEX REPLACE ":.*" "" folder "${layer}")
  list(APPEND VELMORA_SUBDIRS "${folder}")
endforeach()
