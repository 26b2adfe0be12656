# The folders of src/, lowest first, each with the folders it may include
# (beside itself): "folder: allowed...". A folder also reaches what its
# allowed folders reach, and allows only folders listed before it, so no
# cycle can form. A file belongs to the longest listed folder that holds it
# (main/lab is main's). The lists hold what is used, not all that the order
# would permit: a service that starts to include another adds it here, where
# it is seen. src/CMakeLists.txt builds the folders in this order, tests/
# mirrors them, and tests/layering.cmake checks every resolved include of the
# build against these lists.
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
  # Asio's and Beast's compiled part: what it pulls in is the libraries' own.
  base/asio_impl.cpp
  # It picks the pipe's handle type, asio's posix/ or windows/ one, in this
  # one place.
  platform/webview/pipe_stream.hpp
  # It drives the pipes through pipe_stream.hpp.
  platform/webview/pipe_io.cpp
)

# The libraries any file may include (their first path part under an include
# folder), and the headers of theirs that we use: what these pull in of the
# system's own headers is allowed too. Inside boost, asio/posix/ and
# asio/windows/ are per-OS and only what the other headers pull in of them
# is allowed.
set(VELMORA_LIBRARY_HEADERS
  boost/asio/awaitable.hpp boost/asio/this_coro.hpp boost/asio/use_awaitable.hpp
  boost/asio/any_io_executor.hpp boost/asio/as_tuple.hpp boost/asio/strand.hpp
  boost/asio/steady_timer.hpp boost/asio/co_spawn.hpp boost/asio/detached.hpp
  boost/asio/io_context.hpp boost/asio/write.hpp boost/asio/post.hpp boost/asio/ip/tcp.hpp
  boost/asio/experimental/awaitable_operators.hpp boost/asio/buffer.hpp boost/asio/use_future.hpp
  boost/asio/ip/address.hpp boost/asio/cancellation_signal.hpp boost/asio/bind_cancellation_slot.hpp
  boost/asio/writable_pipe.hpp boost/asio/readable_pipe.hpp boost/asio/thread_pool.hpp
  boost/asio/ssl.hpp boost/asio/query.hpp boost/asio/executor_work_guard.hpp
  boost/asio/execution_context.hpp boost/asio/error.hpp boost/asio/dispatch.hpp boost/asio/defer.hpp
  boost/asio/compose.hpp boost/asio/async_result.hpp boost/asio/associated_executor.hpp
  boost/asio/associated_cancellation_slot.hpp boost/asio/append.hpp
 
  boost/beast/http.hpp boost/beast/websocket.hpp boost/beast/websocket/ssl.hpp boost/beast/ssl.hpp
  boost/beast/core.hpp
  boost/system/error_code.hpp boost/system/system_error.hpp
  boost/url/url.hpp
  openssl/crypto.h openssl/evp.h openssl/ssl.h openssl/err.h openssl/x509.h openssl/x509v3.h
  nlohmann/json.hpp
  sqlite3.h zlib.h brotli/decode.h brotli/encode.h re2/re2.h
  google/protobuf/descriptor.h google/protobuf/descriptor.pb.h
)
# And the standard library's, with the compiler's own intrinsics.
set(VELMORA_STD_HEADERS bits/stdc++.h immintrin.h)

set(VELMORA_SUBDIRS "")
foreach(layer IN LISTS VELMORA_LAYERS)
  string(REGEX REPLACE ":.*" "" folder "${layer}")
  list(APPEND VELMORA_SUBDIRS "${folder}")
endforeach()
