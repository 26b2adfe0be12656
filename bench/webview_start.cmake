velmora_bench(webview_start_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/webview_start_bench.cpp
  DEPS velmora_desktop velmora_platform)
