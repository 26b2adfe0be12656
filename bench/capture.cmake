# Frames from a page's WebSocket through DevTools into decoded events (the
# capture road), beside the native road on the same frames from the same peer.
velmora_bench(capture_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cpp
  DEPS velmora_capture velmora_live velmora_lab velmora_net)
