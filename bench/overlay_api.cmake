# Overlay API in process: events post and snapshot poll with the database on disk.
velmora_bench(overlay_api_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_api_bench.cpp
  DEPS velmora_overlay velmora_test_support)
