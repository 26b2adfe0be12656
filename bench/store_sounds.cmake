velmora_bench(store_sounds_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_sounds_bench.cpp
  DEPS velmora_app)
